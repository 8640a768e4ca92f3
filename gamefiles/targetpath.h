#pragma once

#include <QString>

// What a target may name: a target is a path relative to the server folder with "/" between its segments,
// from a manifest or from the record of an earlier install. The one rule for every part of the launcher that
// turns such a path into a file or a folder.
namespace TargetPath {

// False when the path is absolute or one of its segments is "..": such a path never names anything of the
// server folder, wherever it points.
bool staysInside(const QString& path);
// One spelling per file: "data//x.bin", "./data/x.bin" and "data/x.bin" name the same file, and the queue,
// the record of the install and the clean-up compare targets as text.
QString clean(const QString& target);
// The folder part of a target, such as "Contents/MacOS"; empty for a target without "/".
QString folderOf(const QString& target);
// A segment that the system reads as it is written: a NUL would end it early.
bool isPlainName(const QString& segment);
// A last segment that names a file in its folder: not empty, neither "." nor "..", and plain.
bool isFileName(const QString& segment);

} // namespace TargetPath
