// A window with one text field, for the end-to-end tests: pastes land here, and every change
// of the text is written to the file named by the first argument.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MorvaneTarget"));
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    QWidget window;
    window.setWindowTitle(QStringLiteral("Morvane E2E Target"));
    auto *layout = new QVBoxLayout(&window);
    auto *field = new QLineEdit(&window);
    layout->addWidget(field);
    QObject::connect(field, &QLineEdit::textChanged, [output](const QString &text) {
        if (output.isEmpty())
            return;
        QFile file(output);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(text.toUtf8());
    });
    window.resize(420, 80);
    window.move(200, 200);
    window.show();
    window.activateWindow();
    field->setFocus();
    return app.exec();
}
