/*
 * Keeps at most one preferences window and one About window, each in a QPointer that reads null
 * once the widget is gone. present brings a visible window forward or builds a fresh one, centres
 * it on the primary screen and shows it. An application-wide event filter, installed at
 * construction and removed at destruction, watches both windows' closes to schedule their teardown
 * and turns Escape and Ctrl+, into closing and opening.
 */
#include "settings/SettingsWindows.h"

#include "settings/AboutSettingsView.h"
#include "settings/SettingsView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

SettingsWindows::SettingsWindows(SettingsContext context, QObject *parent)
    : QObject(parent), m_context(std::move(context))
{
    // On the application, so this filter sees key presses for every widget before the widget does.
    qApp->installEventFilter(this);
}

SettingsWindows::~SettingsWindows()
{
    qApp->removeEventFilter(this);
    // Deleted directly because no event-loop turn may follow; a null QPointer makes either delete
    // do nothing.
    delete m_settingsWindow;
    delete m_aboutWindow;
}

bool SettingsWindows::presentAbout()
{
    return present(Kind::About);
}

bool SettingsWindows::presentSettings()
{
    return present(Kind::Settings);
}

bool SettingsWindows::present(Kind kind)
{
    QPointer<QWidget> &window = field(kind);
    if (window && window->isVisible()) {
        window->raise();
        window->activateWindow();
        // False means no new window was made.
        return false;
    }
    // A window still held but hidden, e.g. closed and not yet torn down, is closed, scheduled for
    // deletion and cleared so a new one takes its place.
    if (window) {
        // Present but not shown: replaced by a new one.
        window->removeEventFilter(this);
        window->close();
        window->deleteLater();
        window = nullptr;
    }
    window = makeWindow(kind);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        // Moves by the difference of centres: a 570 by 580 window on a 1920 by 1080 area at the
        // origin gets its top-left at (675, 250).
        window->move(available.center() - window->rect().center());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

QWidget *SettingsWindows::makeWindow(Kind kind)
{
    auto *window =
        new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (kind == Kind::Settings) {
        window->setObjectName(QStringLiteral("settingsWindow"));
        window->setWindowTitle(QStringLiteral("Morvane Preferences"));
        window->setFixedSize(settingsWidth, settingsHeight);
        auto *view = new SettingsView(m_context);
        connect(view, &SettingsView::dismiss, window, &QWidget::close);
        // The 550 by 550 view sits centred in the 570 by 580 window.
        layout->addWidget(view, 0, Qt::AlignCenter);
    } else {
        window->setObjectName(QStringLiteral("aboutWindow"));
        window->setWindowTitle(QStringLiteral("About Morvane"));
        window->setFixedSize(aboutWidth, aboutHeight);
        auto *view = new AboutSettingsView(m_context.defaults);
        // Closes whichever window is active, not necessarily this one.
        connect(view, &AboutSettingsView::closeKeyWindow, window, [] {
            if (QWidget *key = QApplication::activeWindow())
                key->close();
        });
        layout->addWidget(view, 0, Qt::AlignCenter);
    }
    window->installEventFilter(this);
    return window;
}

void SettingsWindows::tearDownLater(Kind kind)
{
    // Let the window go after its close has finished, not inside it.
    QPointer<SettingsWindows> self(this);
    // A zero delay runs on the next event-loop turn; the visibility check spares a window reopened
    // before then.
    QTimer::singleShot(0, this, [self, kind] {
        if (!self)
            return;
        QPointer<QWidget> &window = self->field(kind);
        if (window && !window->isVisible()) {
            window->deleteLater();
            window = nullptr;
        }
    });
}

void SettingsWindows::openSettingsFromKeyboard()
{
    if (m_openSettings)
        m_openSettings();
    else
        presentSettings();
}

bool SettingsWindows::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && (watched == m_settingsWindow || watched == m_aboutWindow)) {
        tearDownLater(watched == m_settingsWindow ? Kind::Settings : Kind::About);
        // False lets the close go ahead.
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    // The keypad flag is stripped so a keypad key still matches the exact-Ctrl test below.
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (key->key() == Qt::Key_Escape) {
        // An open pop-up (a picker's list) closes first, on its own.
        QWidget *active = QApplication::activePopupWidget() ? nullptr : QApplication::activeWindow();
        // Escape closes only the two hosted windows; elsewhere it passes through.
        if (active && (active == m_settingsWindow || active == m_aboutWindow)) {
            active->close();
            return true;
        }
        return false;
    }
    // Exactly Ctrl, so Ctrl+Shift+, does not match; returning true keeps the key from the focused
    // widget.
    if (key->key() == Qt::Key_Comma && modifiers == Qt::ControlModifier) {
        openSettingsFromKeyboard();
        return true;
    }
    return false;
}
