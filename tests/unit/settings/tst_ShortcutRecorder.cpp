/*
 * Tests the recorder fields of the Shortcuts pane, which start recording on a click and turn the
 * next acceptable key combination into a stored key code and modifier flags. Each accepted
 * combination then triggers a hotkey reload. ShortcutsWindow hosts the pane beside a line edit so
 * the focus can move away, and most tests check the fixture's defaults keys and hotkeyReloads
 * counter after simulated keys. One test wires the pane to a real HotkeyManager over
 * MemoryGlobalHotKeys to watch registrations change. The last test reads stored values through
 * ShortcutRecorder with no widget at all.
 */
#include "SettingsFixture.h"

#include "services/HotkeyManager.h"
#include "settings/SettingsView.h"
#include "settings/ShortcutsSettingsView.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "platform/memory/MemoryGlobalHotKeys.h"

namespace
{
// Stored event flags.
constexpr qint64 Shift = 0x20000, Control = 0x40000, Option = 0x80000, Command = 0x100000;

// Ordered in pairs, key code then modifiers, for each of the three shortcuts;
// restoreDefaultsRemovesTheSixKeys walks it two at a time and relies on that order.
const QStringList kShortcutKeys{
    QStringLiteral("shortcut_openMorvane_keyCode"),      QStringLiteral("shortcut_openMorvane_modifiers"),
    QStringLiteral("shortcut_startPasteStack_keyCode"),  QStringLiteral("shortcut_startPasteStack_modifiers"),
    QStringLiteral("shortcut_cancelPasteStack_keyCode"), QStringLiteral("shortcut_cancelPasteStack_modifiers")};
} // namespace

// The Shortcuts pane in a window of its own, with a text field beside it to take the focus.
struct ShortcutsWindow {
    // Declared before window, so it is destroyed after window and the pane built from f.context();
    // members are destroyed in reverse order of declaration.
    SettingsFixture f;
    QWidget window;
    ShortcutsSettingsView *pane;
    QLineEdit *elsewhere;

    ShortcutsWindow()
    {
        // The layout on window makes pane and elsewhere its children, so both are deleted with
        // window.
        auto *layout = new QVBoxLayout(&window);
        pane = new ShortcutsSettingsView(f.context());
        elsewhere = new QLineEdit;
        layout->addWidget(pane);
        layout->addWidget(elsewhere);
        window.resize(550, 550);
        window.show();
        // Activation completes asynchronously, which is why tests wait with qWaitForWindowActive
        // before sending keys.
        window.activateWindow();
    }
    ShortcutRecorderView *field(const char *name) { return pane->field(QString::fromLatin1(name)); }
};

class tst_ShortcutRecorder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaultsShowWithThisDesktopsNames();
    void escapeStoresNothing_data();
    void escapeStoresNothing();
    void keyWithoutModifierIsNotTaken_data();
    void keyWithoutModifierIsNotTaken();
    void takenShortcutIsStoredAndRegisteredAtOnce_data();
    void takenShortcutIsStoredAndRegisteredAtOnce();
    void shortcutOfAnotherFieldIsRefused();
    void processHotkeyManagerTakesTheNewShortcut();
    void recordedKeyReachesNoShortcutOfTheWindow();
    void recordingEnds_data();
    void recordingEnds();
    void restoreDefaultsRemovesTheSixKeys();
    void storedValuesFallBackApart();
};

void tst_ShortcutRecorder::defaultsShowWithThisDesktopsNames()
{
    ShortcutsWindow w;
    // Only the built-in defaults are shown, with Super where the stored flags say Command; showing
    // them writes no keys.
    QCOMPARE(w.field("openMorvane")->displayText(), QStringLiteral("Ctrl+Alt+C"));
    QCOMPARE(w.field("startPasteStack")->displayText(), QStringLiteral("Shift+Super+C"));
    QCOMPARE(w.field("cancelPasteStack")->displayText(), QStringLiteral("Shift+Super+X"));
    QCOMPARE(w.f.defaults.keys(), QStringList());
}

void tst_ShortcutRecorder::escapeStoresNothing_data()
{
    QTest::addColumn<int>("modifiers");
    QTest::newRow("plain") << int(Qt::NoModifier);
    QTest::newRow("with Ctrl+Shift") << int(Qt::ControlModifier | Qt::ShiftModifier);
}

void tst_ShortcutRecorder::escapeStoresNothing()
{
    QFETCH(int, modifiers);
    ShortcutsWindow w;
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    ShortcutRecorderView *field = w.field("openMorvane");
    QTest::mouseClick(field, Qt::LeftButton);
    QVERIFY(field->isRecording());
    // While recording, the field shows a prompt instead of its shortcut.
    QCOMPARE(field->displayText(), QStringLiteral("Type shortcut..."));
    // Escape cancels even with modifiers held; the Ctrl+Shift row checks that it is not recorded
    // as a combination.
    QTest::keyClick(field, Qt::Key_Escape, Qt::KeyboardModifiers(modifiers));
    QVERIFY(!field->isRecording());
    QCOMPARE(field->displayText(), QStringLiteral("Ctrl+Alt+C"));
    QCOMPARE(w.f.defaults.keys(), QStringList());
    QCOMPARE(w.f.hotkeyReloads, 0);
    // The window stays open: the recorder took the Escape.
    QVERIFY(w.window.isVisible());
}

void tst_ShortcutRecorder::keyWithoutModifierIsNotTaken_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("a letter") << int(Qt::Key_V) << int(Qt::NoModifier);
    QTest::newRow("a keypad digit") << int(Qt::Key_5) << int(Qt::KeypadModifier);
    // Refused even though Ctrl is held, so the message appears just as for the rows with no
    // modifier.
    QTest::newRow("the A key, whose code reads as unset") << int(Qt::Key_A) << int(Qt::ControlModifier);
}

void tst_ShortcutRecorder::keyWithoutModifierIsNotTaken()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    ShortcutsWindow w;
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    ShortcutRecorderView *field = w.field("startPasteStack");
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY(field->isRecording());
    QCOMPARE(w.f.defaults.keys(), QStringList());
    QCOMPARE(w.f.hotkeyReloads, 0);
    // A refusal is shown in the field's own message label and does not end the recording.
    QLabel *message = w.pane->messageLabel(QStringLiteral("startPasteStack"));
    QVERIFY(message->isVisible());
    QVERIFY(!message->text().isEmpty());

    // The field goes on recording: the next proper combination is taken and the message goes.
    QTest::keyClick(field, Qt::Key_B, Qt::ControlModifier | Qt::AltModifier);
    QVERIFY(!field->isRecording());
    QVERIFY(!message->isVisible());
    // Ctrl+Alt+B is stored with key code 11, and taking it hides the earlier message.
    QCOMPARE(w.f.defaults.value(QStringLiteral("shortcut_startPasteStack_keyCode")).toInt(), 11);
}

void tst_ShortcutRecorder::takenShortcutIsStoredAndRegisteredAtOnce_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("keyCode");
    QTest::addColumn<qint64>("flags");
    QTest::addColumn<QString>("shown");

    // Each row: the Qt key and modifiers typed, then the key code and flag bits expected in
    // defaults, then the text the field shows.
    QTest::newRow("Ctrl+Alt+V") << int(Qt::Key_V) << int(Qt::ControlModifier | Qt::AltModifier) << 9
                                << (Control | Option) << "Ctrl+Alt+V";
    // Shift+1 reaches the widget as Key_Exclam; the test expects code 18 and the text 1, with
    // Shift named before Super.
    QTest::newRow("Super+Shift+1 (reported as !)") << int(Qt::Key_Exclam) << int(Qt::MetaModifier | Qt::ShiftModifier)
                                                   << 18 << (Command | Shift) << "Shift+Super+1";
    // Ctrl+Q is recorded like any other combination and does not act as a quit shortcut.
    QTest::newRow("Ctrl+Q, not quitting") << int(Qt::Key_Q) << int(Qt::ControlModifier) << 12 << Control << "Ctrl+Q";
    QTest::newRow("Shift+Space") << int(Qt::Key_Space) << int(Qt::ShiftModifier) << 49 << Shift << "Shift+Space";
}

void tst_ShortcutRecorder::takenShortcutIsStoredAndRegisteredAtOnce()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, keyCode);
    QFETCH(qint64, flags);
    QFETCH(QString, shown);

    ShortcutsWindow w;
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    ShortcutRecorderView *field = w.field("cancelPasteStack");
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QVERIFY(!field->isRecording());
    // Exactly the two keys of this one shortcut are written, and a single reload follows.
    QCOMPARE(w.f.defaults.keys().size(), 2);
    QCOMPARE(w.f.defaults.value(QStringLiteral("shortcut_cancelPasteStack_keyCode")).toInt(), keyCode);
    QCOMPARE(w.f.defaults.value(QStringLiteral("shortcut_cancelPasteStack_modifiers")).toLongLong(), flags);
    QCOMPARE(w.f.hotkeyReloads, 1);
    QCOMPARE(field->displayText(), shown);
    // The other fields are untouched.
    QCOMPARE(w.field("openMorvane")->displayText(), QStringLiteral("Ctrl+Alt+C"));
}

void tst_ShortcutRecorder::shortcutOfAnotherFieldIsRefused()
{
    ShortcutsWindow w;
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    ShortcutRecorderView *field = w.field("cancelPasteStack");
    QTest::mouseClick(field, Qt::LeftButton);
    // Super+Shift+C is the paste stack's default.
    QTest::keyClick(field, Qt::Key_C, Qt::MetaModifier | Qt::ShiftModifier);
    QVERIFY(field->isRecording());
    QCOMPARE(w.f.defaults.keys(), QStringList());
    QCOMPARE(w.f.hotkeyReloads, 0);
    QLabel *message = w.pane->messageLabel(QStringLiteral("cancelPasteStack"));
    QVERIFY(message->isVisible());
    QVERIFY2(message->text().contains(QStringLiteral("Start Paste Stack")), qPrintable(message->text()));
}

void tst_ShortcutRecorder::processHotkeyManagerTakesTheNewShortcut()
{
    SettingsFixture f;
    platform::MemoryGlobalHotKeys keys;
    HotkeyManager manager(keys, f.defaults);
    manager.registerHotkeys();
    int toggles = 0;
    manager.onTogglePanel = [&toggles] { ++toggles; };

    SettingsContext context = f.context();
    // With reloadHotkeys emptied and hotkeys aimed at a real HotkeyManager, the effect of
    // recording shows up as registrations and key presses on the in-memory backend.
    context.reloadHotkeys = {}; // the program's manager
    context.hotkeys = &manager;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *pane = new ShortcutsSettingsView(context);
    layout->addWidget(pane);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    ShortcutRecorderView *field = pane->field(QStringLiteral("openMorvane"));
    // While recording, the global keys are let go so that they reach the field; Escape
    // takes them back.
    QTest::mouseClick(field, Qt::LeftButton);
    QVERIFY(!keys.press(8, 0x1000 | 0x800));
    QVERIFY(!keys.press(8, 0x100 | 0x200));
    QTest::keyClick(field, Qt::Key_Escape);
    QVERIFY(keys.press(8, 0x100 | 0x200));

    QTest::mouseClick(field, Qt::LeftButton);
    // Counted from here, so only the calls made by taking the new combination are compared.
    const int registrations = keys.registerCalls;
    QTest::keyClick(field, Qt::Key_V, Qt::MetaModifier | Qt::AltModifier);
    QCOMPARE(keys.registerCalls - registrations, 3);  // registered once, with the new key
    constexpr std::uint32_t superAlt = 0x100 | 0x800; // compact Command + Option
    // Meta+Alt+V typed in Qt is expected as key code 9 with superAlt in the manager's compact
    // flags.
    QCOMPARE(manager.openMorvaneKeyCode(), 9u);
    QCOMPARE(manager.openMorvaneModifiers(), superAlt);
    // The new combination works at once; the old one is free again.
    QVERIFY(keys.press(9, superAlt));
    QVERIFY(!keys.press(8, 0x1000 | 0x800));
    // Polled with QTRY_COMPARE so the toggle has time to arrive if it is delivered through the
    // event loop.
    QTRY_COMPARE(toggles, 1);

    // Restore Defaults gives the default back at once.
    QTest::mouseClick(pane->findChild<QPushButton *>(QStringLiteral("restoreDefaults")), Qt::LeftButton);
    QVERIFY(keys.press(8, 0x1000 | 0x800));
    QVERIFY(!keys.press(9, superAlt));
}

void tst_ShortcutRecorder::recordedKeyReachesNoShortcutOfTheWindow()
{
    ShortcutsWindow w;
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    // A window-level Ctrl+W action: if the recorder did not take the key first, recording Ctrl+W
    // would fire it too.
    auto *closeAction = new QAction(&w.window);
    closeAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    w.window.addAction(closeAction);
    QSignalSpy triggered(closeAction, &QAction::triggered);

    ShortcutRecorderView *field = w.field("openMorvane");
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
    // Ctrl+W was stored as key code 13 while the action saw nothing.
    QCOMPARE(w.f.defaults.value(QStringLiteral("shortcut_openMorvane_keyCode")).toInt(), 13);
    QCOMPARE(triggered.size(), 0);
    // Not recording any more: the window's shortcut works again.
    QTest::keyClick(w.elsewhere, Qt::Key_W, Qt::ControlModifier);
    QCOMPARE(triggered.size(), 1);
}

void tst_ShortcutRecorder::recordingEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a click on the field again") << "click";
    QTest::newRow("the field loses the focus") << "focus";
    QTest::newRow("the window closes") << "close";
    QTest::newRow("the field is destroyed") << "destroy";
}

void tst_ShortcutRecorder::recordingEnds()
{
    QFETCH(QString, how);
    ShortcutsWindow w;
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    // A QPointer because the destroy row deletes the pane and the field with it; the check below
    // is skipped for a null field.
    QPointer<ShortcutRecorderView> field = w.field("openMorvane");
    QTest::mouseClick(field, Qt::LeftButton);
    QVERIFY(field->isRecording());
    if (how == QLatin1String("click")) {
        QTest::mouseClick(field, Qt::LeftButton);
    } else if (how == QLatin1String("focus")) {
        w.elsewhere->setFocus();
    } else if (how == QLatin1String("close")) {
        // Closing only hides this window, so the field survives and must have stopped recording.
        w.window.close();
    } else {
        delete w.pane;
    }
    if (field)
        QVERIFY(!field->isRecording());

    // A key pressed afterwards anywhere in the program rebinds nothing.
    auto *other = new QLineEdit;
    other->show();
    QVERIFY(QTest::qWaitForWindowExposed(other));
    // Had any recording survived, this combination would be stored and a reload counted.
    QTest::keyClick(other, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(w.f.defaults.keys(), QStringList());
    QCOMPARE(w.f.hotkeyReloads, 0);
    delete other;
}

void tst_ShortcutRecorder::restoreDefaultsRemovesTheSixKeys()
{
    ShortcutsWindow w;
    // Stores key code 9 with Ctrl+Alt+Shift for all three shortcuts, stepping over the key pairs.
    for (int i = 0; i < kShortcutKeys.size(); i += 2) {
        w.f.defaults.setValue(kShortcutKeys.at(i), 9);
        w.f.defaults.setValue(kShortcutKeys.at(i + 1), Control | Option | Shift);
    }
    // An unrelated key that restoring the defaults must leave in place.
    w.f.defaults.setValue(QStringLiteral("maxItems"), 20);
    // Makes the fields pick up the values just written straight into defaults, so the display
    // check below sees Ctrl+Alt+Shift+V.
    w.pane->recorder().objectWillChange();
    QCOMPARE(w.field("openMorvane")->displayText(), QStringLiteral("Ctrl+Alt+Shift+V"));

    QTest::mouseClick(w.pane->findChild<QPushButton *>(QStringLiteral("restoreDefaults")), Qt::LeftButton);
    // Only the six shortcut keys go; maxItems stays, and the whole restore causes one reload.
    QCOMPARE(w.f.defaults.keys(), QStringList{QStringLiteral("maxItems")});
    QCOMPARE(w.f.hotkeyReloads, 1);
    QCOMPARE(w.field("openMorvane")->displayText(), QStringLiteral("Ctrl+Alt+C"));
    QCOMPARE(w.field("cancelPasteStack")->displayText(), QStringLiteral("Shift+Super+X"));
}

void tst_ShortcutRecorder::storedValuesFallBackApart()
{
    SettingsFixture f;
    ShortcutRecorder recorder(f.defaults);
    const GlobalShortcut &open = GlobalShortcut::all().at(0);
    // Modifiers are stored without a key code: the code falls back to its default 8 while the
    // stored Command flag is used, so each value falls back on its own.
    f.defaults.setValue(open.modifiersKey(), Command);
    QCOMPARE(recorder.currentKeyCode(open), quint16(8));
    QCOMPARE(recorder.currentModifiers(open), quint32(Command));
    // 70000 does not fit in quint16, whose top is 65535, so the stored code is ignored and 8 comes
    // back.
    f.defaults.setValue(open.keyCodeKey(), 70000); // out of range: edited by hand
    QCOMPARE(recorder.currentKeyCode(open), quint16(8));
    // 0x10000 lies below Shift at 0x20000 and matches none of the four flags, so key 9 counts as
    // having no modifier and is refused, with its name in the message.
    QCOMPARE(recorder.refusal(open, 9, 0x10000),
             QStringLiteral("A shortcut needs Ctrl, Alt, Shift or Super: V was not taken."));
}

QTEST_MAIN(tst_ShortcutRecorder)
#include "tst_ShortcutRecorder.moc"
