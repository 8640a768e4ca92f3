// The demo game program: shows how the launcher started it (token, endpoint, language, graphics backend,
// working folder) and appends the same as one JSON line to "launches.log" in its working folder, readable by
// its owner only, since the token signs the account in to the game.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QScreen>
#include <QWidget>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool appendRecord(const QJsonObject& record)
{
    const QByteArray path =
        QFile::encodeName(QDir::current().absoluteFilePath(QStringLiteral("launches.log")));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    return file.write(line) == line.size() && file.flush();
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString token = args.value(0);
    const QString endpoint = args.value(1);
    // The launcher leaves the language out for "english".
    const QString language = args.size() > 2 ? args.at(2) : QStringLiteral("english");
    const QString backend = qEnvironmentVariable("BMA_GRAPHICS_BACKEND");
    const QString folder = QDir::currentPath();

    const QJsonObject record{
        {QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())},
        {QStringLiteral("time"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs)},
        {QStringLiteral("arguments"), QJsonArray::fromStringList(args)},
        {QStringLiteral("graphicsBackend"), backend},
        {QStringLiteral("workingFolder"), folder}};
    if (!appendRecord(record))
        qWarning("demo game: could not write launches.log in %s", qPrintable(folder));

    QWidget window;
    window.setWindowTitle(QStringLiteral("Brindlemoor demo game"));
    auto* form = new QFormLayout(&window);
    auto row = [form](const QString& label, const QString& value) {
        auto* text = new QLabel(value.isEmpty() ? QStringLiteral("(none)") : value);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, text);
    };
    row(QStringLiteral("Program:"), QCoreApplication::applicationFilePath());
    row(QStringLiteral("Token:"), token);
    row(QStringLiteral("Endpoint:"), endpoint);
    row(QStringLiteral("Language:"), language);
    row(QStringLiteral("BMA_GRAPHICS_BACKEND:"), backend);
    row(QStringLiteral("Working folder:"), folder);
    window.adjustSize();
    // Below the launcher's windows, which stand at the top of the screen.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window.move(area.left() + 20, area.bottom() - window.height() - 60);
    }
    window.show();
    return app.exec();
}
