/*
 * Builds the About pane as one fixed-size column: icon, name, version line, description, maker
 * lines, two buttons for outside pages, a privacy card and a symbol credit. Every outside address
 * goes through openWebAddress, which opens only http and https addresses with a host. This holds
 * whether the address comes from the preferences behind the buttons or from the credit's link. The
 * version line joins the application's version with a "buildNumber" property on the application
 * object, and each part has a fixed fallback. Escape does nothing here but emit closeKeyWindow for
 * the host.
 */
#include "settings/AboutSettingsView.h"

#include "panel/CategoryIcons.h"
#include "preferences/Preferences.h"
#include "settings/SettingsSection.h"
#include "settings/SettingsStyle.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcAbout, "com.morvane.clipboard.About")

namespace
{

// Side in pixels of the app icon; the label is fixed at this size and scales its pixmap to fill
// it.
constexpr int kIconSize = 88;

// Sets the alignment and hands the same label back, so it can wrap a label's construction inline.
QLabel *centred(QLabel *label)
{
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

// autoDefault is off so the button does not become the default button when it takes focus.
QPushButton *linkButton(const QString &title, const QString &symbol)
{
    auto *button = new QPushButton(CategoryIcons::symbol(symbol, SettingsStyle::primary()), title);
    button->setFont(SettingsStyle::font(12));
    button->setIconSize({14, 14});
    button->setMinimumHeight(30); // the large control size
    button->setAutoDefault(false);
    return button;
}

} // namespace

bool openWebAddress(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        qCWarning(lcAbout, "Not opening %s: not a web address", qPrintable(address));
        return false;
    }
    QDesktopServices::openUrl(url);
    return true;
}

AboutSettingsView::AboutSettingsView(platform::UserDefaults &defaults, QWidget *parent)
    : QWidget(parent), m_defaults(defaults)
{
    setFixedSize(width, height);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addSpacing(32);
    auto *icon = new QLabel;
    // Uses the application's window icon when one is set, otherwise the menu bar icon.
    const QIcon appIcon =
        QApplication::windowIcon().isNull() ? CategoryIcons::menuBarIcon() : QApplication::windowIcon();
    icon->setPixmap(appIcon.pixmap(kIconSize, kIconSize));
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setScaledContents(true);
    icon->setAccessibleName(tr("Morvane app icon"));
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(16);

    column->addWidget(
        centred(SettingsStyle::label(QStringLiteral("Morvane"), 24, SettingsStyle::primary(), QFont::Bold)));
    column->addSpacing(2);
    QLabel *version = centred(SettingsStyle::label(versionLine(), 13, SettingsStyle::secondary()));
    version->setObjectName(QStringLiteral("versionLine"));
    column->addWidget(version);
    column->addSpacing(16);

    QLabel *description =
        centred(SettingsStyle::label(tr("The clipboard manager that remembers everything so you don't have to!"), 14));
    description->setObjectName(QStringLiteral("description"));
    description->setWordWrap(true);
    description->setContentsMargins(32, 0, 32, 0);
    column->addWidget(description);
    column->addSpacing(28);

    column->addWidget(centred(SettingsStyle::label(tr("Made with care in New Zealand"), 13)));
    column->addSpacing(2);
    column->addWidget(
        centred(SettingsStyle::label(tr("by Seralin Apps"), 13, SettingsStyle::primary(), QFont::Medium)));
    column->addSpacing(24);
    column->addWidget(buttonRow(), 0, Qt::AlignHCenter);
    // The stretch takes all spare height, pushing the dividers, privacy card and credit to the
    // bottom of the fixed-height pane.
    column->addStretch(1);

    auto *firstDivider = SettingsStyle::padded(SettingsStyle::divider(), 32, 0, 32, 0);
    column->addWidget(firstDivider);
    column->addWidget(SettingsStyle::padded(privacyBox(), 32, 12, 32, 12));
    column->addWidget(SettingsStyle::padded(SettingsStyle::divider(), 32, 0, 32, 0));

    auto *credit =
        new QLabel(tr("Symbols drawn for Morvane, from the [Morvane symbol set](https://morvane.example/symbols)"));
    credit->setObjectName(QStringLiteral("iconCredit"));
    // Markdown renders the bracketed part as a link. With the link interaction flags set below,
    // activating it only emits linkActivated, and the handler below decides whether it is opened.
    credit->setTextFormat(Qt::MarkdownText);
    credit->setFont(SettingsStyle::font(10));
    credit->setAlignment(Qt::AlignHCenter);
    credit->setContentsMargins(0, 10, 0, 10);
    QPalette palette = credit->palette();
    palette.setColor(QPalette::WindowText, SettingsStyle::tertiary());
    credit->setPalette(palette);
    credit->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The activated link goes through openWebAddress, so only an http or https address with a host
    // is opened.
    connect(credit, &QLabel::linkActivated, this, [](const QString &link) { openWebAddress(link); });
    column->addWidget(credit);
}

QString AboutSettingsView::versionString()
{
    const QString version = QCoreApplication::applicationVersion();
    // An application that never set a version gets the fixed fallback instead of an empty string.
    return version.isEmpty() ? QStringLiteral("2.0") : version;
}

QString AboutSettingsView::buildNumber()
{
    // qApp can be null before the application object exists, so the lookup is guarded. Only a
    // non-empty string counts: a property stored as a number fails the QString type check, and the
    // fallback is shown.
    const QVariant build = qApp ? qApp->property("buildNumber") : QVariant();
    return build.typeId() == QMetaType::QString && !build.toString().isEmpty() ? build.toString() : QStringLiteral("1");
}

QString AboutSettingsView::versionLine()
{
    // For version "2.1" and build "48" this reads "Version 2.1 (48)"; only the word "Version " is
    // translated.
    return tr("Version ") + versionString() + QStringLiteral(" (") + buildNumber() + QStringLiteral(")");
}

// Each button calls a method that reads its address from the preferences at click time, so a
// changed preference applies without rebuilding the pane.
QWidget *AboutSettingsView::buttonRow()
{
    auto *holder = new QWidget;
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    QPushButton *donate = linkButton(tr("Buy us a coffee"), QStringLiteral("cup.and.saucer.fill"));
    donate->setObjectName(QStringLiteral("donate"));
    connect(donate, &QPushButton::clicked, this, &AboutSettingsView::openDonationPage);
    QPushButton *feedback = linkButton(tr("Send feedback"), QStringLiteral("lightbulb.fill"));
    feedback->setObjectName(QStringLiteral("feedback"));
    connect(feedback, &QPushButton::clicked, this, &AboutSettingsView::openFeedbackForm);
    row->addWidget(donate, 0, Qt::AlignVCenter);
    row->addWidget(feedback, 0, Qt::AlignVCenter);
    return holder;
}

QWidget *AboutSettingsView::privacyBox()
{
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto *header = new QWidget;
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(4);
    auto *lock = new QLabel;
    lock->setPixmap(CategoryIcons::symbol(QStringLiteral("lock.shield.fill"), SettingsStyle::primary()).pixmap(12, 12));
    headerLayout->addWidget(lock);
    headerLayout->addWidget(SettingsStyle::label(tr("Privacy"), 11, SettingsStyle::primary(), QFont::Medium));
    headerLayout->addStretch(1);
    layout->addWidget(header);

    auto *card = new SettingsCard;
    card->contentLayout()->setContentsMargins(8, 8, 8, 8);
    card->contentLayout()->setSpacing(6);
    QLabel *network =
        SettingsStyle::note(tr("Network is used only for error reports, app updates, and anonymous usage analytics."));
    network->setContentsMargins(2, 2, 2, 0);
    card->contentLayout()->addWidget(network);
    QLabel *promise = SettingsStyle::label(tr("Your clipboard data stays yours. That's a promise."), 11,
                                           SettingsStyle::primary(), QFont::DemiBold);
    promise->setWordWrap(true);
    promise->setContentsMargins(2, 0, 2, 2);
    card->contentLayout()->addWidget(promise);
    layout->addWidget(card);
    return box;
}

void AboutSettingsView::openDonationPage()
{
    openWebAddress(Preferences::donationPageAddress(m_defaults));
}

void AboutSettingsView::openFeedbackForm()
{
    openWebAddress(Preferences::feedbackFormAddress(m_defaults));
}

void AboutSettingsView::keyPressEvent(QKeyEvent *event)
{
    // Escape is consumed here and not passed on; the host reacts to closeKeyWindow. Every other
    // key goes to QWidget's default handling.
    if (event->key() == Qt::Key_Escape) {
        Q_EMIT closeKeyWindow();
        return;
    }
    QWidget::keyPressEvent(event);
}
