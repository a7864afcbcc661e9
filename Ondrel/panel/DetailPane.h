#pragma once

#include "panel/DetailPreview.h"
#include "store/ClipItem.h"

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QUuid>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class ClipCardPictures;
class FloatingPanelState;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace platform
{
class Clock;
}

// An icon over a caption, the buttons of the detail pane's action rows. Disabled it is drawn
// faint and says why in its tooltip.
class DetailActionButton : public QAbstractButton
{
    Q_OBJECT
public:
    DetailActionButton(const QString &icon, const QString &label, const QColor &iconColor, bool isDisabled,
                       QWidget *parent = nullptr);
    QString icon() const { return m_icon; }
    QColor iconColor() const { return m_iconColor; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_icon;
    QColor m_iconColor;
    bool m_hovering = false;
};

// The panel's right-hand column: the summary of a multi-selection with its group actions,
// the selected clip (header, preview or editor, source line, actions), or the placeholder.
// It draws the panel state and calls its operations; it keeps no selection of its own.
class DetailPane : public QWidget
{
    Q_OBJECT
public:
    static constexpr int width = 320;
    enum class Form { placeholder, single, multi };

    DetailPane(FloatingPanelState &state, ClipCardPictures &pictures, platform::Clock &clock,
               std::function<QIcon(const QString &)> appIcon = {}, QWidget *parent = nullptr);

    Form form() const { return m_form; }
    // How many times the pane changed form (a flash of the placeholder shows here).
    int formChanges() const { return m_formChanges; }
    QPlainTextEdit *editor() const { return m_editor; }
    // The editor is still being filled with the clip's text (Save waits for it).
    bool isFillingEditor() const { return m_fill.has_value(); }
    // Save takes the edited text as followed change by change, not read back from the editor.
    bool followsEdits() const { return m_tracking && !m_untracked; }
    // A text longer than this goes into the editor a few milliseconds per turn of the event loop.
    static constexpr qsizetype fillSliceChars = 32 * 1024;

    // The shown clip's ages as of now (they move on while the panel is hidden).
    void refreshAges();
    // How many times the pane built its content anew.
    int builds() const { return m_builds; }

public Q_SLOTS:
    void rebuild();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // What the pane shows, as far as the history can change it: equal keys draw the same.
    struct ShownKey {
        Form form = Form::placeholder;
        bool editing = false;
        quint64 editGeneration = 0;
        int selectedCount = 0;
        QUuid id;
        QVariant text;
        QVariantList fields;
        int pictureSource = 0;
        qint64 picture = 0;
        bool pinned = false;
        bool favoritesFull = false;
        bool operator==(const ShownKey &) const = default;
    };
    ShownKey shownKey();
    // The clip the single-clip column is for: the one being edited, else the selected one.
    ClipItemPtr shownClip() const;
    // A change in the history: drawn again once shown, and only when it shows otherwise.
    void scheduleRebuild();
    void rebuildIfChanged();
    void textSaved(const ClipItemPtr &clip);
    QWidget *makePlaceholder();
    QWidget *makeMultiSelection();
    QWidget *makeSingle(const ClipItemPtr &clip);
    QWidget *makeHeader(const ClipItem &clip, QWidget *parent);
    QWidget *makeBody(const ClipItemPtr &clip, QWidget *parent);
    QWidget *makeSourceRow(const ClipItem &clip, QWidget *parent);
    QWidget *makeActions(const ClipItemPtr &clip, QWidget *parent);
    QWidget *makeEditor(const ClipItemPtr &clip, QWidget *parent);
    // Puts the state's edit text into the editor: at once when short, else slice by slice.
    void fillEditor();
    void fillSlice();
    void scheduleSlice();
    void showEditStatus();
    // What the editor holds now, without reading a long document back whole.
    QString editedText() const;
    void trackChange(int position, int removed, int added);
    // The text as filled in, copied on a worker: the first key would otherwise copy megabytes
    // here (the state and the clip share the loaded text).
    void trackFilledText(const QString &text);
    static bool applyChange(QString &text, int position, int removed, const QString &inserted);
    void stopTracking();
    // An editor leaving the pane with a long text: emptied a little per turn, then deleted.
    void retire(QWidget *content);
    static void trimRetired(QPointer<QWidget> content, QPointer<QPlainTextEdit> editor);
    // The shown part of a long text, read off the main thread once per clip and text.
    DetailPreview::ShownText longTextOf(const ClipItemPtr &clip);

    FloatingPanelState &m_state;
    ClipCardPictures &m_pictures;
    platform::Clock &m_clock;
    std::function<QIcon(const QString &)> m_appIcon;
    QVBoxLayout *m_layout = nullptr;
    QWidget *m_content = nullptr;
    QPlainTextEdit *m_editor = nullptr;
    Form m_form = Form::placeholder;
    int m_formChanges = 0;
    bool m_rebuildPending = false;
    // What the editor shows, so a redraw of the same edit keeps the editor and its cursor.
    QUuid m_shownEditID;
    quint64 m_shownEditGeneration = 0;
    QPointer<QLabel> m_editStatus;
    bool m_keysRefused = false; // a key was typed while the text loaded, and not taken
    QPointer<QPushButton> m_editSave;
    struct Fill {
        QString text;
        qsizetype at = 0;
    };
    std::optional<Fill> m_fill;
    quint64 m_fillSerial = 0; // a slice scheduled for an earlier fill does nothing
    // A long text as edited: kept up to date from the document's changes, so Save need not
    // read the document back (which takes long for megabytes). Invalid: read it back after all.
    QString m_tracked;
    bool m_tracking = false;
    // Changes made before the worker's copy of the text is in, applied to it when it arrives.
    struct Change {
        int position, removed;
        QString inserted;
    };
    std::optional<QList<Change>> m_untracked;
    quint64 m_trackSerial = 0;
    // The ages shown, which move on by themselves while the pane is on screen.
    QPointer<QLabel> m_age;
    QPointer<QLabel> m_sourceDate;
    ClipItemPtr m_shown;
    struct LongText {
        QUuid id;
        QString hash;
        std::optional<DetailPreview::ShownText> shown; // none while it is read
        bool saving = false; // the start of an edit being saved; the clip takes its text later
        quint64 serial = 0;  // another text, or its start read
    } m_longText;
    quint64 m_longTextSerial = 0;
    bool longTextApplies(const ClipItem &clip) const;
    ShownKey m_shownKey;
    bool m_stale = false; // the history changed while the pane was hidden
    int m_builds = 0;
};
