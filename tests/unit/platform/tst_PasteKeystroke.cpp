/*
 * Checks which paste keystroke pasteKeystrokeForWindowClass picks for a window class: Shift+Insert
 * for the xterm family, Control+Shift+V for other listed terminals, and Control+V otherwise.
 * Classes that only begin or end like a terminal name, and the empty class, must fall to
 * Control+V.
 */
#include "platform/PasteKeystroke.h"

#include <QTest>

using platform::PasteKeystroke;

// Registers the enum so it can be a test data column and be compared by QTEST.
Q_DECLARE_METATYPE(platform::PasteKeystroke)

class tst_PasteKeystroke : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void forWindowClass_data();
    void forWindowClass();
};

void tst_PasteKeystroke::forWindowClass_data()
{
    QTest::addColumn<QString>("wmClass");
    QTest::addColumn<PasteKeystroke>("keystroke");

    // Shift+Insert, which pastes PRIMARY there.
    for (const char *wmClass : {"XTerm", "UXTerm", "URxvt", "xterm"})
        QTest::newRow(wmClass) << QString::fromLatin1(wmClass) << PasteKeystroke::ShiftInsert;
    for (const char *wmClass : {"Gnome-terminal", "gnome-terminal-server", "org.gnome.Terminal", "Xfce4-terminal",
                                "Tilix", "Terminator", "Mate-terminal", "Lxterminal", "konsole", "kitty", "Alacritty",
                                "foot", "st-256color", "ST"})
        QTest::newRow(wmClass) << QString::fromLatin1(wmClass) << PasteKeystroke::ControlShiftV;
    // Whole classes only: these merely begin or end like a terminal.
    for (const char *wmClass : {"Mousepad", "firefox-esr", "Steam", "XTerminal", "xterm-editor", ""})
        QTest::newRow(*wmClass ? wmClass : "no class") << QString::fromLatin1(wmClass) << PasteKeystroke::ControlV;
}

void tst_PasteKeystroke::forWindowClass()
{
    QFETCH(QString, wmClass);
    QTEST(platform::pasteKeystrokeForWindowClass(wmClass), "keystroke");
}

QTEST_GUILESS_MAIN(tst_PasteKeystroke)
#include "tst_PasteKeystroke.moc"
