#pragma once

#include <QLocale>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tavlin {

// Screen and appearance facts, which need Qt Gui: the application supplies them through
// SystemInfo::setDisplayInfoProvider. Absent values are reported as "N/A".
struct DisplayInfo {
    std::optional<QSizeF> mainScreenSize; // logical pixels
    std::optional<double> scaleFactor;
    std::optional<QString> colorScheme; // "Light" or "Dark"
    std::optional<Qt::LayoutDirection> layoutDirection;
};

struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The facts about this machine and program that the default signal parameters report.
// Tests install a subclass through setCurrent().
class SystemInfo {
public:
    SystemInfo();
    virtual ~SystemInfo() = default;

    virtual QString platformName() const { return QStringLiteral("Linux"); }
    // The kernel release (uname), read as major.minor.patch: it exists on every Linux system,
    // while os-release's VERSION_ID is missing or a bare "12" on many distributions.
    virtual OperatingSystemVersion systemVersion() const { return m_version; }
    virtual QString hardwareModelName() const { return m_hardwareModel; }
    // The architecture the program was built for.
    virtual QString architecture() const;
    // QCoreApplication::applicationVersion(), "0" when empty.
    virtual QString bundleShortVersion() const;
    // The application object's "buildNumber" property, "0" when unset.
    virtual QString bundleBuildNumber() const;
    virtual bool isAppStore() const { return false; }
    virtual QLocale locale() const { return QLocale(); }
    virtual QStringList preferredLanguages() const { return QLocale::system().uiLanguages(); }
    virtual std::optional<DisplayInfo> displayInfo() const;

    static std::shared_ptr<const SystemInfo> current();
    static void setCurrent(std::shared_ptr<const SystemInfo> info); // null restores the real one
    static void setDisplayInfoProvider(std::function<std::optional<DisplayInfo>()> provider);

    static OperatingSystemVersion parseVersion(const QString &release);
    // DMI product name, else the device-tree model (up to its first zero byte), else the machine.
    static QString readHardwareModel(const QString &dmiProductNamePath, const QString &deviceTreeModelPath,
                                     const QString &machine);

private:
    OperatingSystemVersion m_version;
    QString m_hardwareModel;
};

} // namespace tavlin
