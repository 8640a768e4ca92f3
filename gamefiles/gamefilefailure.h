#pragma once

#include <QString>

// Why an operation on a game file failed, for the log line of the run it ends.
class GameFileFailure
{
public:
    bool isSet() const { return what != nullptr; }
    void log() const;

    const char* what = nullptr;
    QString path;
    int error = 0;
};
