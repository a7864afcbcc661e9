/*
 * Gathers the machine facts behind the default signal parameters: the kernel release parsed into a
 * version, and a hardware model from DMI, the device tree or uname's machine field. One
 * process-wide instance is built lazily by current() and can be replaced through setCurrent(),
 * while screen facts come from a provider the application installs; a single mutex guards both.
 */
#include "SystemInfo.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QVariant>

#include <mutex>

#include <sys/utsname.h>

namespace tavlin {
namespace {
// Guards s_current and s_displayProvider.
std::mutex s_mutex;
std::shared_ptr<const SystemInfo> s_current;
std::function<std::optional<DisplayInfo>()> s_displayProvider;

QString readFirstLine(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // At most 4096 bytes are read, and everything from the first zero byte on is cut off.
    QByteArray bytes = file.read(4096);
    const auto zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    const QString text = QString::fromUtf8(bytes);
    // Bytes that are not valid UTF-8 do not round-trip, so the file counts as empty and the caller
    // falls back.
    if (text.toUtf8() != bytes)
        return {};
    // Trimming strips a trailing newline; the text is not split at line breaks.
    return text.trimmed();
}
} // namespace

SystemInfo::SystemInfo()
{
    utsname names{};
    QString release;
    QString machine;
    // If uname fails, release and machine stay empty, giving version 0.0.0 and, with no model
    // files, an empty model.
    if (uname(&names) == 0) {
        release = QString::fromLocal8Bit(names.release);
        machine = QString::fromLocal8Bit(names.machine);
    }
    m_version = parseVersion(release);
    m_hardwareModel = readHardwareModel(QStringLiteral("/sys/class/dmi/id/product_name"),
                                        QStringLiteral("/proc/device-tree/model"), machine);
}

OperatingSystemVersion SystemInfo::parseVersion(const QString &release)
{
    // Reads leading numbers only: "6.5.0-15-generic" gives 6.5.0, "6.1" gives 6.1.0 since an
    // unmatched group converts to 0, and a release not starting with a digit gives 0.0.0.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const auto match = pattern.match(release);
    OperatingSystemVersion version;
    if (match.hasMatch()) {
        version.major = match.captured(1).toInt();
        version.minor = match.captured(2).toInt();
        version.patch = match.captured(3).toInt();
    }
    return version;
}

QString SystemInfo::readHardwareModel(const QString &dmiProductNamePath, const QString &deviceTreeModelPath,
                                      const QString &machine)
{
    QString model = readFirstLine(dmiProductNamePath);
    if (model.isEmpty())
        model = readFirstLine(deviceTreeModelPath);
    return model.isEmpty() ? machine : model;
}

QString SystemInfo::architecture() const
{
    return QSysInfo::buildCpuArchitecture();
}

QString SystemInfo::bundleShortVersion() const
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("0") : version;
}

QString SystemInfo::bundleBuildNumber() const
{
    const auto *app = QCoreApplication::instance();
    const QVariant build = app ? app->property("buildNumber") : QVariant();
    return build.typeId() == QMetaType::QString && !build.toString().isEmpty() ? build.toString() : QStringLiteral("0");
}

std::optional<DisplayInfo> SystemInfo::displayInfo() const
{
    std::function<std::optional<DisplayInfo>()> provider;
    {
        std::lock_guard lock(s_mutex);
        // The provider is copied under the lock and called after releasing it, so it runs without
        // the mutex held.
        provider = s_displayProvider;
    }
    return provider ? provider() : std::nullopt;
}

std::shared_ptr<const SystemInfo> SystemInfo::current()
{
    std::lock_guard lock(s_mutex);
    // Built on first use, and again after setCurrent(nullptr) cleared it.
    if (!s_current)
        s_current = std::make_shared<SystemInfo>();
    return s_current;
}

void SystemInfo::setCurrent(std::shared_ptr<const SystemInfo> info)
{
    std::lock_guard lock(s_mutex);
    s_current = std::move(info);
}

void SystemInfo::setDisplayInfoProvider(std::function<std::optional<DisplayInfo>()> provider)
{
    std::lock_guard lock(s_mutex);
    s_displayProvider = std::move(provider);
}

} // namespace tavlin
