/*
 * Builds the detail column for the panel state's selection: a placeholder, a count with bulk
 * actions for a multi-selection, or one clip's header, preview or editor, source row and actions.
 * rebuild replaces the whole content widget; list, count and picture signals go through
 * scheduleRebuild and rebuildIfChanged, which compare a ShownKey of what the content shows and
 * only refresh the ages when it is unchanged. A long edit text fills the editor slice by slice per
 * event-loop turn, read-only meanwhile, then is mirrored in m_tracked, copied off the main thread
 * and kept in step change by change, so Save need not read the document back. A retired long
 * editor is emptied from the end in timed steps before deletion. Long previews are read from the
 * data store once per clip and hash and cached in m_longText, with serial numbers turning away
 * stale answers.
 */
#include "panel/DetailPane.h"

#include "panel/ClipCardDelegate.h"
#include "panel/ClipCardPictures.h"
#include "panel/DetailPreview.h"
#include "panel/FloatingPanelState.h"
#include "panel/PanelFormat.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"

#include "platform/Clock.h"
#include "store/DataStore.h"

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace
{

constexpr qreal disabledOpacity = 0.4;
// The shown ages are updated every 30 seconds through refreshAges.
constexpr int ageRefreshMs = 30 * 1000;
// A long text goes into the editor, or out of a retired one, in pieces this long, for this long
// in each turn of the event loop.
constexpr qsizetype editPieceChars = 4 * 1024;
constexpr int editTurnMs = 4;
// Spare capacity reserved in the tracked copy of a long text, one mebi of characters.
constexpr qsizetype typingRoomChars = 1024 * 1024;

QColor withOpacity(QColor color, qreal opacity)
{
    // Multiplies the existing alpha: a colour at alpha 0.5 with opacity 0.3 ends at 0.15.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

// Names a part of the pane (tests and the style sheet find it by name) and lays it out.
template <typename Layout> Layout *laidOut(QWidget *part, const char *name, QMargins margins, int spacing)
{
    part->setObjectName(QString::fromLatin1(name));
    auto *layout = new Layout(part);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

// Whether a key would change the text of an editor that took it.
bool typesText(const QKeyEvent &event)
{
    // Editing keys and shortcuts count even with Control or Meta held; other keys with those
    // modifiers type nothing.
    if (event.key() == Qt::Key_Backspace || event.key() == Qt::Key_Delete || event.matches(QKeySequence::Paste) ||
        event.matches(QKeySequence::Cut) || event.matches(QKeySequence::Undo) || event.matches(QKeySequence::Redo))
        return true;
    if (event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier))
        return false;
    const QString text = event.text();
    // Otherwise a line end or a printable first character types; arrows and keys without text
    // pass.
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter || (!text.isEmpty() && text.at(0).isPrint());
}

// While its text loads the editor is read-only, and the text grows under the cursor: a key
// typed then is refused, and said to be, rather than kept for a place that moves. Taken here,
// it never reaches the panel either, where Backspace and Delete ask to delete the clip.
class DetailEditor : public QPlainTextEdit
{
public:
    using QPlainTextEdit::QPlainTextEdit;
    std::function<void()> refused;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Accepted here so the key stops at the editor, and refused lets the pane say why.
        if (isReadOnly() && typesText(*event)) {
            event->accept();
            if (refused)
                refused();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
    void inputMethodEvent(QInputMethodEvent *event) override
    {
        // Only a committed string counts; composing text alone brings no message.
        if (isReadOnly() && !event->commitString().isEmpty() && refused)
            refused();
        QPlainTextEdit::inputMethodEvent(event);
    }
};

} // namespace

DetailActionButton::DetailActionButton(const QString &icon, const QString &label, const QColor &iconColor,
                                       bool isDisabled, QWidget *parent)
    : QAbstractButton(parent), m_icon(icon), m_iconColor(iconColor)
{
    setText(label);
    setEnabled(!isDisabled);
    // A disabled button always gets the favourites-limit tooltip.
    setToolTip(isDisabled ? QStringLiteral("Favorites limit reached (20 max)") : QString());
    setCursor(Qt::ArrowCursor);
    // Clicking it leaves keyboard focus on whichever widget had it.
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

QSize DetailActionButton::sizeHint() const
{
    // The 32-pixel icon frame, a 4-pixel gap and one line of the 10-point label font.
    return QSize(56, 32 + 4 + QFontMetrics(PanelStyle::font(10)).height());
}

void DetailActionButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A disabled button draws everything at disabledOpacity, 0.4.
    p.setOpacity(isEnabled() ? 1.0 : disabledOpacity);
    // A 32 by 32 square centred at the top; the label goes below it from y 36.
    const QRectF frame((width() - 32) / 2.0, 0, 32, 32);
    // Only an enabled button shows the hover background.
    if (m_hovering && isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(PanelStyle::primary(0.08 / 0.85));
        p.drawRoundedRect(frame, 6, 6);
    }
    PanelStyle::paintSymbol(p, frame, m_icon, m_iconColor, 16);
    p.setFont(PanelStyle::font(10));
    p.setPen(PanelStyle::secondary());
    p.drawText(QRectF(0, 32 + 4, width(), height() - 36), Qt::AlignHCenter | Qt::AlignTop, text());
}

void DetailActionButton::enterEvent(QEnterEvent *event)
{
    m_hovering = true;
    update();
    QAbstractButton::enterEvent(event);
}

void DetailActionButton::leaveEvent(QEvent *event)
{
    m_hovering = false;
    update();
    QAbstractButton::leaveEvent(event);
}

DetailPane::DetailPane(FloatingPanelState &state, ClipCardPictures &pictures, platform::Clock &clock,
                       std::function<QIcon(const QString &)> appIcon, QWidget *parent)
    : QWidget(parent), m_state(state), m_pictures(pictures), m_clock(clock), m_appIcon(std::move(appIcon))
{
    setObjectName(QStringLiteral("detailPane"));
    setFixedWidth(width);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    // Selection and edit changes rebuild at once; list, count and picture changes are coalesced
    // and may change nothing shown.
    connect(&m_state, &FloatingPanelState::selectionChanged, this, &DetailPane::rebuild);
    connect(&m_state, &FloatingPanelState::editingChanged, this, &DetailPane::rebuild);
    connect(&m_state, &FloatingPanelState::listChanged, this, &DetailPane::scheduleRebuild);
    connect(&m_state, &FloatingPanelState::countsChanged, this, &DetailPane::scheduleRebuild);
    connect(&m_pictures, &ClipCardPictures::pictureReady, this, &DetailPane::scheduleRebuild);
    // Does nothing while hidden or with no single clip shown.
    auto *ages = new QTimer(this);
    ages->setInterval(ageRefreshMs);
    connect(ages, &QTimer::timeout, this, &DetailPane::refreshAges);
    ages->start();
    rebuild();
}

void DetailPane::scheduleRebuild()
{
    // Several signals in one turn lead to one check on the next turn of the event loop.
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QTimer::singleShot(0, this, [this] {
        m_rebuildPending = false;
        rebuildIfChanged();
    });
}

void DetailPane::rebuildIfChanged()
{
    // Each copy changes the history: a long text shown must not be laid out again for it, and
    // not at all while nobody sees the pane.
    if (!isVisible()) {
        // Hidden: the check waits for the next showEvent instead of building for nobody.
        m_stale = true;
        return;
    }
    m_stale = false;
    // Nothing shown changed: only the age labels update, and the content with any laid-out long
    // text is kept.
    if (m_content && shownKey() == m_shownKey) {
        refreshAges();
        return;
    }
    rebuild();
}

void DetailPane::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Catches up on changes that arrived while hidden.
    if (m_stale)
        rebuildIfChanged();
}

ClipItemPtr DetailPane::shownClip() const
{
    // An open edit keeps the column on its clip while the keys move the selection on.
    const bool editOpen = m_state.isEditingInDetail() && m_state.editingItem();
    // Example: while clip A is edited and the arrow keys select B, the column shows A until the
    // edit closes.
    ClipItemPtr clip = editOpen ? m_state.editingItem() : m_state.selectedItem();
    // A clip removed or deleted elsewhere has nothing left to show or act on.
    if (clip && (clip->isDeleted() || clip->isSoftDeleted()))
        return nullptr;
    return clip;
}

DetailPane::ShownKey DetailPane::shownKey()
{
    ShownKey key;
    const ClipItemPtr clip = shownClip();
    const bool editOpen = clip && m_state.isEditingInDetail() && m_state.editingItem() == clip;
    // A multi-selection key holds only the count, so the content is rebuilt only when that count
    // changes.
    if (!m_state.selectedItemIDs().isEmpty()) {
        key.form = Form::multi;
        key.selectedCount = int(m_state.selectedItemIDs().size());
        return key;
    }
    if (!clip)
        return key;
    key.form = Form::single;
    key.editing = editOpen;
    key.editGeneration = m_state.editGeneration();
    key.id = clip->id();
    auto value = [](const auto &optional) { return optional ? QVariant::fromValue(*optional) : QVariant(); };
    // The text part: the serial of the cached long start when it applies, so a finished read
    // changes the key; the content hash while the long start is unread; else the short preview
    // itself.
    if (longTextApplies(*clip))
        key.text = m_longText.serial;
    else if (DetailPreview::hasLongText(*clip))
        key.text = QStringLiteral("unread ") + clip->contentHash().value_or(QString());
    else
        key.text = value(clip->plainTextPreview());
    // Absent optionals become invalid variants, so a field appearing or disappearing also changes
    // the key.
    key.fields = {value(clip->contentType()),   value(clip->ocrText()),           value(clip->colorHex()),
                  value(clip->linkTitle()),     value(clip->linkDomain()),        value(clip->linkImagePath()),
                  value(clip->thumbnailPath()), value(clip->sourceAppBundleID()), value(clip->sourceAppName()),
                  value(clip->createdAt()),     value(clip->metadataData())};
    const ContentCategory category = clip->category();
    // Only image and link clips ask for a picture; its source kind and the picture join the key,
    // so a picture arriving through pictureReady rebuilds.
    if (category == ContentCategory::image || category == ContentCategory::link)
        key.pictureSource = int(
            DetailPreview::pictureSource(*clip, m_state.dataStore(), m_pictures, devicePixelRatioF(), &key.picture));
    key.pinned = clip->isPinned();
    // The favourite count matters because it enables or disables the Favorite button.
    key.favoritesFull = m_state.pinnedCount() >= FloatingPanelState::favoritesLimit;
    return key;
}

void DetailPane::rebuild()
{
    const ClipItemPtr selected = shownClip();
    const bool editOpen = selected && m_state.isEditingInDetail() && m_state.editingItem() == selected;
    Form form = Form::placeholder;
    if (!m_state.selectedItemIDs().isEmpty())
        form = Form::multi;
    else if (selected)
        form = Form::single;
    const bool editing = form == Form::single && editOpen;
    // A redraw during an edit keeps the editor as it is, cursor and all.
    if (editing && m_content && m_editor && m_shownEditID == selected->id() && form == m_form) {
        // Nothing about the edit changed: only the key is refreshed, keeping cursor, scroll and
        // undo history.
        if (m_shownEditGeneration == m_state.editGeneration()) {
            m_shownKey = shownKey();
            return;
        }
        // Edit pressed again, or the whole text read: the editor takes the stored text.
        if (!m_state.isEditTextLoading() && m_state.editRefusal().isEmpty()) {
            m_shownEditGeneration = m_state.editGeneration();
            PanelWidgets::setTextColor(m_editor, PanelStyle::primary());
            fillEditor();
            m_shownKey = shownKey();
            return;
        }
    }
    // Counts switches between the three forms.
    if (form != m_form)
        ++m_formChanges;
    m_form = form;
    // Measured before m_editor is cleared: a large editor is emptied gradually by retire rather
    // than deleted at once.
    const bool longEdit = m_editor && m_editor->document()->characterCount() > fillSliceChars;
    m_editor = nullptr;
    // Fill and tracking of the old editor end before its widgets go; the bumped serials turn away
    // pending callbacks.
    m_fill.reset();
    stopTracking();
    m_editSave = nullptr;
    m_editStatus = nullptr;
    m_shown = form == Form::single ? selected : nullptr;
    m_shownEditID = editing ? selected->id() : QUuid();
    // Hidden and unparented now so the layout and painting drop it at once, while the widget
    // itself goes later or in pieces.
    if (m_content) {
        m_content->hide();
        m_content->setParent(nullptr);
        if (longEdit)
            retire(m_content);
        else
            m_content->deleteLater();
    }
    switch (form) {
    case Form::multi:
        m_content = makeMultiSelection();
        break;
    case Form::single:
        m_content = makeSingle(selected);
        break;
    case Form::placeholder:
        m_content = makePlaceholder();
        break;
    }
    m_layout->addWidget(m_content);
    m_content->show();
    ++m_builds;
    m_stale = false;
    m_shownKey = shownKey();
}

QWidget *DetailPane::makePlaceholder()
{
    auto *w = new QWidget(this);
    w->setObjectName(QStringLiteral("detailPlaceholder"));
    auto *column = new QVBoxLayout(w);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(PanelWidgets::symbol(QStringLiteral("sidebar.right"), PanelStyle::tertiary(), 32, 40, w), 0,
                      Qt::AlignHCenter);
    column->addWidget(
        PanelWidgets::label(QStringLiteral("Select a clip to preview"), 13, PanelStyle::secondary(), QFont::Normal, w),
        0, Qt::AlignHCenter);
    column->addStretch(1);
    return w;
}

QWidget *DetailPane::makeMultiSelection()
{
    auto *w = new QWidget(this);
    auto *column = laidOut<QVBoxLayout>(w, "multiSelection", {0, 0, 0, 0}, 0);
    const int count = int(m_state.selectedItemIDs().size());
    // Favorite All is left out when the selection exceeds the favourites limit.
    const bool favoriteAllowed = count <= FloatingPanelState::favoritesLimit;

    column->addStretch(1);
    auto *summary = new QVBoxLayout;
    summary->setSpacing(16);
    auto *number = PanelWidgets::label(QString::number(count), 72, PanelStyle::primary(), QFont::Bold, w);
    number->setObjectName(QStringLiteral("selectionCount"));
    summary->addWidget(number, 0, Qt::AlignHCenter);
    auto *caption = PanelWidgets::label(count == 1 ? QStringLiteral("clip selected") : QStringLiteral("clips selected"),
                                        16, PanelStyle::secondary(), QFont::Medium, w);
    caption->setObjectName(QStringLiteral("selectionCaption"));
    summary->addWidget(caption, 0, Qt::AlignHCenter);
    auto *chip = new QPushButton(QStringLiteral("Deselect All"), w);
    chip->setObjectName(QStringLiteral("deselectAll"));
    chip->setFont(PanelStyle::font(12));
    chip->setFocusPolicy(Qt::NoFocus);
    chip->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2;"
                       " border: none; border-radius: 10px; padding: 4px 12px; }")
            .arg(ClipCardLook::css(PanelStyle::tertiary()), ClipCardLook::css(PanelStyle::primary(0.06))));
    connect(chip, &QPushButton::clicked, &m_state, &FloatingPanelState::deselectAll);
    summary->addWidget(chip, 0, Qt::AlignHCenter);
    column->addLayout(summary);
    column->addStretch(1);
    column->addWidget(PanelWidgets::divider(0.3, false, w));

    auto *actions = new QHBoxLayout;
    actions->setContentsMargins(4, 8, 4, 8 + 12);
    actions->setSpacing(0);
    if (favoriteAllowed) {
        auto *favorite = new DetailActionButton(QStringLiteral("star"), QStringLiteral("Favorite All"),
                                                PanelStyle::yellow(), false, w);
        favorite->setObjectName(QStringLiteral("favoriteAll"));
        connect(favorite, &QAbstractButton::clicked, &m_state, &FloatingPanelState::favoriteAllSelected);
        actions->addWidget(favorite, 1);
    }
    auto *remove =
        new DetailActionButton(QStringLiteral("trash"), QStringLiteral("Delete All"), ClipCardLook::red(), false, w);
    remove->setObjectName(QStringLiteral("deleteAll"));
    connect(remove, &QAbstractButton::clicked, &m_state, &FloatingPanelState::openDeleteAlert);
    actions->addWidget(remove, 1);
    column->addLayout(actions);
    return w;
}

QWidget *DetailPane::makeSingle(const ClipItemPtr &clip)
{
    auto *w = new QWidget(this);
    auto *column = laidOut<QVBoxLayout>(w, "clipDetail", {0, 0, 0, 0}, 0);
    column->addWidget(makeHeader(*clip, w));
    column->addWidget(PanelWidgets::divider(0.3, false, w));
    auto *scroll = new QScrollArea(w);
    scroll->setObjectName(QStringLiteral("detailScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"
                                         "QScrollArea > QWidget > QWidget { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(makeBody(clip, scroll));
    column->addWidget(scroll, 1);
    column->addWidget(PanelWidgets::divider(0.3, false, w));
    column->addWidget(makeSourceRow(*clip, w));
    column->addWidget(PanelWidgets::divider(0.3, false, w));
    column->addWidget(makeActions(clip, w));
    return w;
}

QWidget *DetailPane::makeHeader(const ClipItem &clip, QWidget *parent)
{
    auto *header = new QWidget(parent);
    auto *row = laidOut<QHBoxLayout>(header, "detailHeader", {16, 10, 16, 10}, 8);
    const ContentCategory category = clip.category();
    auto *icon = PanelWidgets::symbol(categoryIcon(category), categoryColor(category), 13, 16, header);
    icon->setObjectName(QStringLiteral("detailIcon"));
    icon->setProperty("symbol", categoryIcon(category));
    row->addWidget(icon);
    auto *title = PanelWidgets::label(PanelFormat::clipTitle(clip), 13, PanelStyle::primary(), QFont::DemiBold, header);
    title->setObjectName(QStringLiteral("detailTitle"));
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(title, 1);
    auto *age = PanelWidgets::label(
        PanelFormat::relativeTimeString(clip.lastUsedAt() ? clip.lastUsedAt() : clip.createdAt(), m_clock.now()), 11,
        PanelStyle::tertiary(), QFont::Normal, header);
    age->setObjectName(QStringLiteral("detailAge"));
    m_age = age;
    row->addWidget(age);
    return header;
}

QWidget *DetailPane::makeBody(const ClipItemPtr &clip, QWidget *parent)
{
    auto *body = new QWidget(parent);
    auto *column = laidOut<QVBoxLayout>(body, "detailBody", {16, 16, 16, 16}, 12);
    // The same test as in rebuild, so the body shows the editor exactly when the edit is open for
    // this clip.
    const bool editing = m_state.isEditingInDetail() && m_state.editingItem() == clip;
    if (editing) {
        column->addWidget(makeEditor(clip, body));
    } else {
        std::optional<DetailPreview::ShownText> text;
        // A long text, or one just saved, is shown from the start cached in m_longText, which
        // longTextOf reads in the background the first time.
        if (DetailPreview::hasLongText(*clip) || longTextApplies(*clip))
            text = longTextOf(clip);
        column->addWidget(DetailPreview::build(*clip, m_state.dataStore(), m_pictures, body, text));
    }
    column->addStretch(1);
    return body;
}

QWidget *DetailPane::makeEditor(const ClipItemPtr &clip, QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *column = laidOut<QVBoxLayout>(box, "detailEditBox", {0, 0, 0, 0}, 12);
    // A new editor starts without the refusal note and at the current edit generation, so rebuild
    // keeps it until the generation moves.
    m_keysRefused = false;
    m_shownEditGeneration = m_state.editGeneration();
    const bool refused = !m_state.editRefusal().isEmpty();
    // A refused edit shows only the reason and Cancel: no editor and no Save.
    if (refused) {
        auto *message = PanelWidgets::label(m_state.editRefusal(), 12, PanelStyle::secondary(), QFont::Normal, box);
        message->setObjectName(QStringLiteral("detailEditRefused"));
        message->setWordWrap(true);
        column->addWidget(message);
    } else {
        auto *editor = new DetailEditor(box);
        // Ignored unless the pane still exists and this editor is still the current one.
        editor->refused = [self = QPointer<DetailPane>(this), editor] {
            if (!self || self->m_editor != editor)
                return; // a retired editor's
            self->m_keysRefused = true;
            self->showEditStatus();
        };
        m_editor = editor;
        m_editor->setObjectName(QStringLiteral("detailEditor"));
        m_editor->setFont(PanelStyle::font(13, QFont::Normal, clip->category() == ContentCategory::code));
        m_editor->setMinimumHeight(200);
        m_editor->setFrameShape(QFrame::NoFrame);
        m_editor->document()->setDocumentMargin(8);
        m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: 1px solid %1;"
                                               " border-radius: 6px; }")
                                    .arg(PanelStyle::accent().name()));
        PanelWidgets::setTextColor(m_editor, PanelStyle::primary());
        connect(m_editor, &QPlainTextEdit::textChanged, this, [this, editor = m_editor] {
            // A short text is handed over as typed; a long one is followed change by change.
            if (editor == m_editor && !m_fill && !m_state.isEditTextLoading() &&
                editor->document()->characterCount() <= fillSliceChars)
                m_state.setEditText(editor->toPlainText());
        });
        // Each change also goes to trackChange, keeping m_tracked in step; a replaced editor's
        // document is ignored.
        connect(m_editor->document(), &QTextDocument::contentsChange, this,
                [this, document = m_editor->document()](int position, int removed, int added) {
                    if (m_editor && m_editor->document() == document)
                        trackChange(position, removed, added);
                });
        column->addWidget(m_editor);
        m_editStatus = PanelWidgets::label(QString(), 11, PanelStyle::tertiary(), QFont::Normal, box);
        m_editStatus->setObjectName(QStringLiteral("detailEditLoading"));
        m_editStatus->setWordWrap(true);
        column->addWidget(m_editStatus);
    }
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), box);
    cancel->setObjectName(QStringLiteral("detailCancel"));
    QList<QPushButton *> all{cancel};
    if (!refused) {
        m_editSave = new QPushButton(QStringLiteral("Save"), box);
        m_editSave->setObjectName(QStringLiteral("detailSave"));
        all.append(m_editSave);
    }
    for (QPushButton *button : all) {
        button->setFont(PanelStyle::font(11));
        button->setFixedHeight(22);
        button->setFocusPolicy(Qt::NoFocus);
    }
    cancel->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: none;"
                       " border-radius: 5px; padding: 0 10px; }")
            .arg(ClipCardLook::css(PanelStyle::primary()), ClipCardLook::css(PanelStyle::primary(0.08))));
    connect(cancel, &QPushButton::clicked, &m_state, &FloatingPanelState::cancelEditing);
    buttons->addWidget(cancel);
    if (m_editSave) {
        m_editSave->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                                 " border-radius: 5px; padding: 0 10px; }"
                                                 "QPushButton:disabled { background: %2; }")
                                      .arg(PanelStyle::accent().name(), ClipCardLook::css(PanelStyle::tertiary())));
        connect(m_editSave, &QPushButton::clicked, this, [this] {
            // The text goes to the state first, from the tracked copy when current; nothing is
            // sent while filling or loading, when the editor holds only part.
            if (m_editor && !m_fill && !m_state.isEditTextLoading())
                m_state.setEditText(editedText());
            const ClipItemPtr clip = m_state.editingItem();
            // Save does nothing while the text still loads or the edit was refused.
            if (!clip || m_state.isEditTextLoading() || !m_state.editRefusal().isEmpty())
                return;
            // The preview shows the saved text from now on, laid out once: the clip takes the
            // text when the writer is done, and the same start is not read and laid out again.
            bool cut = false;
            const QString start = PanelFormat::textStart(m_state.editText(), DetailPreview::maxShownChars, &cut);
            // A new serial changes the key, so the preview rebuilds from this start; saving stays
            // true until textSaved records the new hash.
            m_longText = LongText{clip->id(), clip->contentHash().value_or(QString()),
                                  DetailPreview::ShownText{start, cut}, true, ++m_longTextSerial};
            // The callback holds a weak reference to the clip and a QPointer to the pane, and does
            // nothing once either is gone.
            m_state.saveEditedText([self = QPointer<DetailPane>(this), saved = std::weak_ptr<ClipItem>(clip)] {
                if (const ClipItemPtr clip = saved.lock(); self && clip)
                    self->textSaved(clip);
            });
        });
        buttons->addWidget(m_editSave);
    }
    column->addLayout(buttons);
    if (m_editor && !m_state.isEditTextLoading())
        fillEditor();
    else
        showEditStatus();
    return box;
}

void DetailPane::fillEditor()
{
    m_fill.reset();
    stopTracking();
    const QString text = m_state.editText();
    // A text of at most fillSliceChars goes in at once; a longer one takes several turns.
    if (text.size() <= fillSliceChars) {
        m_editor->setPlainText(text);
        showEditStatus();
        return;
    }
    // Slice by slice, one per turn: the panel answers meanwhile, and the editor is read-only
    // until the whole text is in.
    m_fill = Fill{text, 0}; // before the editor is cleared: its text is not the edit's meanwhile
    // A new serial makes any slice scheduled for an earlier fill return.
    ++m_fillSerial;
    // Undo is off while filling so the slices do not become undo steps; it returns once the text
    // is in.
    m_editor->document()->setUndoRedoEnabled(false);
    m_editor->clear();
    showEditStatus();
    scheduleSlice();
}

void DetailPane::scheduleSlice()
{
    // The editor is the timer's context, so a slice for a deleted editor never runs.
    QTimer::singleShot(0, m_editor, [this, serial = m_fillSerial] {
        if (serial == m_fillSerial)
            fillSlice();
    });
}

void DetailPane::fillSlice()
{
    if (!m_fill || !m_editor)
        return;
    const QString &text = m_fill->text;
    QTextCursor cursor(m_editor->document());
    cursor.movePosition(QTextCursor::End);
    // Small pieces for as long as a turn may take: a piece of many lines alone holds the panel
    // for long on a busy machine.
    QElapsedTimer turn;
    turn.start();
    // At least one piece per turn, then more until editTurnMs (4 ms) has passed. Example: a text
    // of 1,048,576 characters takes 256 pieces of 4096.
    do {
        qsizetype end = std::min(text.size(), m_fill->at + editPieceChars);
        // Never half a character, nor half a line end.
        if (end < text.size() && (text.at(end - 1).isHighSurrogate() || text.at(end - 1) == QLatin1Char('\r')))
            --end;
        cursor.insertText(QStringView(text).sliced(m_fill->at, end - m_fill->at).toString());
        m_fill->at = end;
    } while (m_fill->at < text.size() && !turn.hasExpired(editTurnMs));
    // Not finished: the status shows the new percentage and the next slice waits for another turn.
    if (m_fill->at < text.size()) {
        showEditStatus();
        scheduleSlice();
        return;
    }
    // Moved out before the fill is reset; it is the source of the tracked copy.
    const QString filled = std::move(m_fill->text);
    m_fill.reset();
    trackFilledText(filled);
    m_editor->document()->setUndoRedoEnabled(true);
    showEditStatus();
}

void DetailPane::trackFilledText(const QString &text)
{
    // Tracking starts at once, but changes typed before the background copy arrives queue in
    // m_untracked.
    m_tracking = true;
    m_tracked.clear();
    m_untracked = QList<Change>();
    auto *copy = new QFutureWatcher<QString>(this);
    connect(copy, &QFutureWatcherBase::finished, this, [this, copy, serial = m_trackSerial] {
        copy->deleteLater();
        // A copy for a tracking since stopped or restarted is dropped.
        if (serial != m_trackSerial || !m_untracked)
            return;
        // Taken out of the future, so the first change does not copy it again.
        QString tracked = copy->future().takeResult();
        const QList<Change> changes = *std::exchange(m_untracked, std::nullopt);
        for (const Change &change : changes) {
            // Queued changes are replayed in order; one that does not fit stops tracking.
            if (!applyChange(tracked, change.position, change.removed, change.inserted)) {
                stopTracking();
                return;
            }
        }
        m_tracked = std::move(tracked);
        // The copy must match the document's length less its final paragraph separator, else
        // tracking stops and Save reads the document.
        if (!m_editor || m_editor->document()->characterCount() - 1 != m_tracked.size())
            stopTracking();
    });
    // The editor ends each line with one character: "\r\n" and "\r" are "\n" in what it holds.
    const bool joined = m_editor->document()->characterCount() - 1 != text.size();
    copy->setFuture(QtConcurrent::run([text, joined] {
        // With room to type in: a key at the end must not move megabytes to a larger block.
        QString copy;
        copy.reserve(text.size() + typingRoomChars);
        copy.append(QStringView(text));
        if (joined)
            copy.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        return copy;
    }));
}

bool DetailPane::applyChange(QString &text, int position, int removed, const QString &inserted)
{
    // A change reaching past the end means the copy is no longer in step.
    if (position < 0 || removed < 0 || position + removed > text.size())
        return false;
    text.replace(position, removed, inserted);
    return true;
}

void DetailPane::stopTracking()
{
    // A change not told in full, or another text: Save reads the document back.
    m_tracking = false;
    m_tracked.clear();
    m_untracked.reset();
    // Bumping the serial makes a copy still in flight discard its result.
    ++m_trackSerial;
}

void DetailPane::trackChange(int position, int removed, int added)
{
    // Changes during a fill are its own pieces, already in the copy's source text.
    if (!m_tracking || m_fill)
        return;
    QTextCursor cursor(m_editor->document());
    cursor.setPosition(position);
    cursor.setPosition(position + added, QTextCursor::KeepAnchor);
    QString inserted = cursor.selectedText();
    // selectedText gives paragraph separators for line breaks; "\n" matches toPlainText.
    inserted.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    // A read-back of another length than reported means the copy would drift, so tracking gives
    // up.
    if (inserted.size() != added) {
        stopTracking();
        return;
    }
    if (m_untracked) {
        m_untracked->append({position, removed, inserted});
        return;
    }
    // After each change the copy's length is checked against the document's; a mismatch stops
    // tracking.
    if (!applyChange(m_tracked, position, removed, inserted) ||
        m_editor->document()->characterCount() - 1 != m_tracked.size())
        stopTracking();
}

QString DetailPane::editedText() const
{
    // The copy is used only once the background copy has arrived; otherwise the editor's text, or
    // the state's without an editor.
    if (m_tracking && !m_untracked)
        return m_tracked;
    return m_editor ? m_editor->toPlainText() : m_state.editText();
}

void DetailPane::retire(QWidget *content)
{
    // Found by the object name makeEditor sets; content without an editor is deleted normally.
    auto *editor = content->findChild<QPlainTextEdit *>(QStringLiteral("detailEditor"));
    if (!editor) {
        content->deleteLater();
        return;
    }
    // Disconnected so its emptying sends nothing back to the pane; with undo off, removed text is
    // not kept.
    editor->disconnect(this);
    editor->document()->disconnect(this);
    editor->document()->setUndoRedoEnabled(false);
    trimRetired(content, editor);
}

void DetailPane::trimRetired(QPointer<QWidget> content, QPointer<QPlainTextEdit> editor)
{
    // Content or editor destroyed meanwhile ends the trimming.
    if (!content)
        return;
    if (!editor) {
        delete content;
        return;
    }
    // Deleting a document of many thousand lines at once holds the main thread as long as
    // filling it would: it goes from the end, a few slices per turn.
    QTextDocument *document = editor->document();
    QElapsedTimer turn;
    turn.start();
    // Each step cuts the last editPieceChars (4096) characters, for up to 4 ms per turn, until at
    // most fillSliceChars remain; the rest goes with the widget.
    while (document->characterCount() > fillSliceChars && !turn.hasExpired(editTurnMs)) {
        QTextCursor cursor(document);
        cursor.movePosition(QTextCursor::End);
        cursor.setPosition(std::max(0, cursor.position() - int(editPieceChars)), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    if (document->characterCount() <= fillSliceChars) {
        delete content;
        return;
    }
    // The content is the timer's context, so the trimming stops if it is deleted elsewhere.
    QTimer::singleShot(0, content.data(), [content, editor] { trimRetired(content, editor); });
}

void DetailPane::showEditStatus()
{
    const bool loading = m_state.isEditTextLoading();
    if (m_editSave)
        m_editSave->setEnabled(!loading && !m_fill);
    if (!m_editStatus)
        return;
    // The note about refused keys clears once typing is possible again.
    if (!loading && !m_fill)
        m_keysRefused = false;
    QString caption;
    if (loading) {
        caption = QStringLiteral("Loading the whole text\u2026");
    } else if (m_fill) {
        // Example: 12,288 of 40,960 characters filled shows 30%; the max keeps a zero-length text
        // from dividing by zero.
        const int percent = int(m_fill->at * 100 / std::max<qsizetype>(1, m_fill->text.size()));
        caption = QStringLiteral("Loading the whole text\u2026 %1%").arg(percent);
    }
    if (m_keysRefused)
        caption += QStringLiteral("\nYou can type once the whole text is in.");
    m_editStatus->setText(caption);
    // Shown only while loading or filling; the refused-keys note goes under the percentage.
    m_editStatus->setVisible(loading || m_fill);
    if (m_editor) {
        // The read-only state set here is what DetailEditor checks to refuse typing.
        m_editor->setReadOnly(loading || m_fill);
        m_editor->setPlaceholderText(loading ? QStringLiteral("Loading\u2026") : QString());
    }
}

QWidget *DetailPane::makeSourceRow(const ClipItem &clip, QWidget *parent)
{
    auto *source = new QWidget(parent);
    auto *row = laidOut<QHBoxLayout>(source, "sourceAppRow", {16, 6, 16, 6}, 6);
    // Without the constructor's callback, a bundle id or a non-null icon, no icon is shown.
    if (const auto bundleID = clip.sourceAppBundleID(); bundleID && m_appIcon) {
        const QIcon icon = m_appIcon(*bundleID);
        if (!icon.isNull()) {
            auto *label = new QLabel(source);
            label->setObjectName(QStringLiteral("sourceAppIcon"));
            label->setPixmap(icon.pixmap(14, 14));
            label->setFixedSize(14, 14);
            row->addWidget(label);
        }
    }
    if (const auto name = clip.sourceAppName()) {
        auto *label = PanelWidgets::label(*name, 11, PanelStyle::secondary(), QFont::Normal, source);
        label->setObjectName(QStringLiteral("sourceAppName"));
        row->addWidget(label);
    }
    if (const auto created = clip.createdAt()) {
        row->addWidget(
            PanelWidgets::label(QStringLiteral("\u00B7"), 10, PanelStyle::quaternary(), QFont::Normal, source));
        auto *date = PanelWidgets::label(PanelFormat::relativeTimeString(created, m_clock.now()), 10,
                                         PanelStyle::tertiary(), QFont::Normal, source);
        date->setObjectName(QStringLiteral("sourceDate"));
        m_sourceDate = date;
        row->addWidget(date);
    }
    row->addStretch(1);
    source->setMinimumHeight(14 + 12);
    return source;
}

QWidget *DetailPane::makeActions(const ClipItemPtr &clip, QWidget *parent)
{
    auto *actions = new QWidget(parent);
    auto *row = laidOut<QHBoxLayout>(actions, "detailActions", {8, 8, 8, 8}, 0);
    const bool full = m_state.pinnedCount() >= FloatingPanelState::favoritesLimit;
    const bool pinned = clip->isPinned();
    QColor favoriteColor = PanelStyle::secondary();
    // Yellow when pinned, faded gray when the list is full and this clip could not join it, else
    // secondary.
    if (pinned)
        favoriteColor = PanelStyle::yellow();
    else if (full)
        favoriteColor = withOpacity(ClipCardLook::gray(), 0.3);
    auto add = [&](const char *name, const QString &icon, const QString &label, const QColor &color, bool disabled,
                   std::function<void()> action) {
        auto *button = new DetailActionButton(icon, label, color, disabled, actions);
        button->setObjectName(QLatin1String(name));
        connect(button, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
        row->addWidget(button, 1);
    };
    add("detailFavorite", pinned ? QStringLiteral("star.fill") : QStringLiteral("star"), QStringLiteral("Favorite"),
        favoriteColor, !pinned && full, [this, clip] { m_state.toggleFavorite(clip); });
    const ContentCategory category = clip->category();
    // Edit is offered only for text, code and link clips.
    if (category == ContentCategory::text || category == ContentCategory::code || category == ContentCategory::link)
        add("detailEdit", QStringLiteral("pencil"), QStringLiteral("Edit"), PanelStyle::secondary(), false,
            [this, clip] { m_state.beginEditing(clip); });
    add("detailCopy", QStringLiteral("doc.on.doc"), QStringLiteral("Copy"), PanelStyle::secondary(), false,
        [this, clip] { m_state.copyClipText(clip); });
    add("detailNotes", QStringLiteral("note.text"), QStringLiteral("Notes"), PanelStyle::secondary(), false,
        [this, clip] { m_state.sendToNotes(clip); });
    add("detailDelete", QStringLiteral("trash"), QStringLiteral("Delete"), ClipCardLook::red(), false, [this, clip] {
        // The column may show the clip being edited while the keys selected another.
        if (m_state.selectedItem() != clip)
            m_state.setSelectedItem(clip);
        m_state.openDeleteAlert();
    });
    return actions;
}

bool DetailPane::longTextApplies(const ClipItem &clip) const
{
    // Only the same clip with the same content hash; a null cached id matches nothing.
    return !m_longText.id.isNull() && m_longText.id == clip.id() &&
           m_longText.hash == clip.contentHash().value_or(QString());
}

void DetailPane::textSaved(const ClipItemPtr &clip)
{
    // The clip holds the saved text now: the start shown is its start, under its new hash.
    if (!m_longText.saving || m_longText.id != clip->id())
        return;
    m_longText.saving = false;
    // The new hash keeps the saved start applying, so the preview is not read again.
    m_longText.hash = clip->contentHash().value_or(QString());
}

DetailPreview::ShownText DetailPane::longTextOf(const ClipItemPtr &clip)
{
    const QString hash = clip->contentHash().value_or(QString());
    // First time for this clip and hash: the cache is reset and a read of up to maxShownChars
    // starts; until it answers, the short preview is shown, marked as cut.
    if (!longTextApplies(*clip)) {
        m_longText = LongText{clip->id(), hash, std::nullopt, false, ++m_longTextSerial};
        QPointer<DetailPane> self(this);
        m_state.dataStore().readTextStart(
            clip, DetailPreview::maxShownChars,
            [self, serial = m_longText.serial](const std::optional<QString> &start, bool whole) {
                // Only for the text it was read for: another clip, text or saved edit has its own.
                if (!self || self->m_longText.serial != serial)
                    return;
                self->m_longText.shown = DetailPreview::ShownText{start.value_or(QString()), !whole};
                // A fresh serial changes the key, so the scheduled check rebuilds with the start
                // read.
                self->m_longText.serial = ++self->m_longTextSerial;
                self->scheduleRebuild();
            });
    }
    if (m_longText.shown)
        return *m_longText.shown;
    return DetailPreview::ShownText{clip->plainTextPreview().value_or(QString()), true};
}

void DetailPane::refreshAges()
{
    // Multi-selection and placeholder forms have no ages to update.
    if (!isVisible() || !m_shown)
        return;
    const QDateTime now = m_clock.now();
    if (m_age)
        m_age->setText(
            PanelFormat::relativeTimeString(m_shown->lastUsedAt() ? m_shown->lastUsedAt() : m_shown->createdAt(), now));
    if (m_sourceDate)
        m_sourceDate->setText(PanelFormat::relativeTimeString(m_shown->createdAt(), now));
}
