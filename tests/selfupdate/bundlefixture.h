#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Real bundles in temporary folders, signed with throw-away keys by the project's signing tool.
namespace BundleFixture {

QString signingTool();
// The small program that records its arguments; it stands in for the launcher executable.
QString recorder();

// Runs the signing tool; its exit code, or -1 when it did not run. Its output goes to output when given.
int runSigningTool(const QStringList& arguments, QByteArray* output = nullptr);

bool makeKey(const QString& path);
// Two new keys, "a.pem" and "b.pem", in folder.
bool makeKeys(const QString& folder, QString& keyA, QString& keyB);
bool sign(const QString& key, const QString& bundle);
// The bundle's designated requirement as the signing tool prints it; empty when it has none.
QString requirement(const QString& bundle);

// A bundle with Info.plist naming the executable, the recorder under that name and the signing tool in
// Contents/MacOS/, and a marker file Contents/Resources/marker.txt holding marker.
bool makeBundle(const QString& bundle, const QString& executableName, const QByteArray& marker);

// Puts a script in place of the bundle's signing tool that runs the shell commands given before it checks
// a bundle (--verify), then hands over to the real tool, kept beside it as "codesign.real".
bool wrapSigningTool(const QString& bundle, const QByteArray& beforeVerify);

bool writeFile(const QString& path, const QByteArray& content, int mode = 0644);
QByteArray readFile(const QString& path);

// Every path below folder (links not followed), relative and sorted; folders end with "/", links with
// " -> target".
QStringList tree(const QString& folder);

// The bytes of the files below folder (links not followed).
qint64 treeSize(const QString& folder);

// Runs the application's event loop until something asks it to quit: its exit code, or -1 when nothing asks
// in time.
int runUntilQuit(int timeoutMs);

} // namespace BundleFixture
