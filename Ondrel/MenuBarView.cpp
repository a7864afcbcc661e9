#include "MenuBarView.h"

#include "AppDelegate.h"
#include "panel/CategoryIcons.h"
#include "panel/PanelFormat.h"
#include "paste/PasteEngine.h"
#include "store/DataStore.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBoundaryFinder>

namespace {

// Line feeds become spaces, then spaces and tabs (not other breaks) go from both ends.
QString oneLine(const QString &text)
{
    QString s = text;
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    qsizetype start = 0;
    qsizetype end = s.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(s.at(start)))
        ++start;
    while (end > start && blank(s.at(end - 1)))
        --end;
    return s.mid(start, end - start);
}

// The first `count` user-perceived characters: an emoji or an accented letter made of
// several code units is kept whole or left out, never cut in half.
QString leftCharacters(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count && end < text.size(); ++i) {
        end = finder.toNextBoundary();
        if (end < 0)
            return text;
    }
    return text.left(end);
}

// A menu row is one line: a tab would start the shortcut column and '&' marks a mnemonic,
// so clip values are flattened and escaped to show as they are. Long ones are cut at the
// end, as a one-line row cuts them.
QString rowText(const QMenu &menu, const QString &value, int maxWidth)
{
    bool cut = false;
    QString text = PanelFormat::textStart(value, PanelFormat::lineLimit, &cut);
    if (cut)
        text += QChar(0x2026);
    for (QChar &c : text) {
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char(' ');
    }
    text = PanelFormat::elidedLine(QFontMetricsF(menu.fontMetrics()), text, maxWidth);
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

constexpr int maxTitleWidth = 420;
constexpr int maxAppNameWidth = 160;

} // namespace

MenuBarView::MenuBarView(DataStore &dataStore, PasteEngine &pasteEngine, AnalyticsService *analytics, QObject *parent)
    : QObject(parent), m_dataStore(dataStore), m_pasteEngine(pasteEngine), m_retrieval(dataStore, pasteEngine, analytics),
      m_menu(std::make_unique<QMenu>())
{
    m_menu->setTitle(QStringLiteral("Morvane"));
    connect(m_menu.get(), &QMenu::aboutToShow, this, [this] {
        // The window in front before the menu took the pointer and keyboard receives the paste.
        m_pasteEngine.recordPasteTarget();
        rebuild();
    });
    connect(m_menu.get(), &QMenu::aboutToHide, this, [this] {
        // A chosen row is triggered right after the menu hides and takes the target with its
        // paste; without a choice, the target is dropped so a later paste does not use it.
        QMetaObject::invokeMethod(&m_pasteEngine, &PasteEngine::forgetPasteTarget, Qt::QueuedConnection);
    });
    m_menu->installEventFilter(this);
    connect(&m_dataStore, &DataStore::itemCountChanged, this, [this] {
        // Rebuilding under an open menu would close its submenus and lose the hover.
        if (!m_menu->isVisible())
            rebuild();
    });
    rebuild();
}

MenuBarView::~MenuBarView() = default;

void MenuBarView::setDelegate(AppDelegate *delegate)
{
    m_delegate = delegate;
}

QString MenuBarView::menuItemTitle(const ClipItem &clip)
{
    const QMap<QString, QString> metadata = clip.metadata().value_or(QMap<QString, QString>());
    switch (clip.category()) {
    case ContentCategory::link:
        if (const auto domain = clip.linkDomain())
            return *domain;
        if (const auto text = clip.plainTextPreview())
            return *text;
        return QStringLiteral("Link");
    case ContentCategory::image:
        return QStringLiteral("Image from ") + clip.sourceAppName().value_or(QStringLiteral("Clipboard"));
    case ContentCategory::file:
        if (metadata.contains(QStringLiteral("fileCount")) && metadata.contains(QStringLiteral("parentFolder")))
            return metadata.value(QStringLiteral("fileCount")) + QStringLiteral(" files from ") +
                   metadata.value(QStringLiteral("parentFolder"));
        if (metadata.contains(QStringLiteral("fileName")))
            return metadata.value(QStringLiteral("fileName"));
        return QStringLiteral("File");
    case ContentCategory::color:
        return clip.colorHex().value_or(QStringLiteral("Color"));
    case ContentCategory::design:
        return metadata.value(QStringLiteral("fileName"), QStringLiteral("Design"));
    case ContentCategory::text:
    case ContentCategory::code:
        break;
    }
    return leftCharacters(oneLine(clip.plainTextPreview().value_or(QStringLiteral("Empty"))), textTitleLength);
}

void MenuBarView::rebuild()
{
    m_menu->clear();
    addClipRows();
    m_menu->addSeparator();
    addCommands();
}

void MenuBarView::addClipRows()
{
    m_rows = m_dataStore.fetchHistory(rowCount);
    if (m_rows.isEmpty()) {
        QAction *empty = m_menu->addAction(QStringLiteral("No clipboard history yet"));
        empty->setEnabled(false);
        return;
    }
    for (int i = 0; i < m_rows.size(); ++i) {
        const ClipItem &clip = *m_rows.at(i);
        const QKeySequence key(Qt::CTRL | Qt::Key(Qt::Key_0 + i));
        // A native menu row has one trailing column: the source application and the key share it.
        QString trailing = key.toString(QKeySequence::NativeText);
        if (const auto app = clip.sourceAppName(); app && !app->isEmpty())
            trailing = rowText(*m_menu, *app, maxAppNameWidth) + QStringLiteral("    ") + trailing;
        QAction *row = m_menu->addAction(CategoryIcons::icon(clip.category()),
                                         rowText(*m_menu, menuItemTitle(clip), maxTitleWidth) +
                                             QLatin1Char('\t') + trailing);
        row->setShortcut(key);
        row->setData(i);
        connect(row, &QAction::triggered, this, [this, i] { chooseClip(i); });
    }
}

void MenuBarView::addCommands()
{
    QAction *open = m_menu->addAction(QStringLiteral("Open Morvane"));
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_C));
    open->setShortcutVisibleInContextMenu(true);
    connect(open, &QAction::triggered, this, [this] {
        if (m_delegate)
            m_delegate->togglePanel();
    });
    m_menu->addSeparator();

    connect(m_menu->addAction(QStringLiteral("Delete All History...")), &QAction::triggered, this,
            &MenuBarView::deleteAllHistory);

    QAction *preferences = m_menu->addAction(QStringLiteral("Preferences..."));
    preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    preferences->setShortcutVisibleInContextMenu(true);
    connect(preferences, &QAction::triggered, this, [this] {
        if (m_delegate)
            m_delegate->openSettings();
    });

    connect(m_menu->addAction(QStringLiteral("Check for Updates...")), &QAction::triggered, this, [this] {
        if (m_delegate)
            m_delegate->checkForUpdates();
    });
    connect(m_menu->addAction(QStringLiteral("About Morvane")), &QAction::triggered, this, [this] {
        if (m_delegate)
            m_delegate->openAbout();
    });
    m_menu->addSeparator();

    QAction *quit = m_menu->addAction(QStringLiteral("Quit Morvane"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutVisibleInContextMenu(true);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

// WORKAROUND: Qt matches the shortcut of an action in a menu only through the menu bar or
// window that holds the menu; the tray's menu has neither, so the keys it shows would do
// nothing while it is open. They are matched here, and the item chosen as by a click.
bool MenuBarView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_menu.get() || event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    const QKeySequence pressed(QKeyCombination(key->modifiers() & ~Qt::KeypadModifier, Qt::Key(key->key())));
    const QList<QAction *> actions = m_menu->actions();
    for (QAction *action : actions) {
        if (!action->isEnabled() || !action->isVisible() || action->shortcut().isEmpty() ||
            action->shortcut().matches(pressed) != QKeySequence::ExactMatch)
            continue;
        m_menu->hide();
        action->trigger();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void MenuBarView::chooseClip(int position)
{
    if (position < 0 || position >= m_rows.size())
        return;
    m_retrieval.retrieve(m_rows.at(position), ClipRetrieval::Route::menu);
}

// The alert answers later, so the program goes on capturing and answering meanwhile.
void MenuBarView::askDeleteAll()
{
    if (m_deleteAllAlert && m_deleteAllAlert->isVisible()) {
        m_deleteAllAlert->raise();
        m_deleteAllAlert->activateWindow();
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Morvane"), QStringLiteral("Delete All History"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(QStringLiteral("This will permanently delete all unpinned clipboard history."));
    QPushButton *deleteAll = box->addButton(QStringLiteral("Delete All"), QMessageBox::DestructiveRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(deleteAll);
    connect(box, &QMessageBox::finished, this, [this, box, deleteAll] {
        if (box->clickedButton() == static_cast<QAbstractButton *>(deleteAll))
            m_dataStore.deleteAllUnpinned();
    });
    m_deleteAllAlert = box;
    box->open();
}

void MenuBarView::deleteAllHistory()
{
    if (!confirmDeleteAll) {
        askDeleteAll();
        return;
    }
    if (confirmDeleteAll())
        m_dataStore.deleteAllUnpinned();
}
