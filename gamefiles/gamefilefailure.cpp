#include "gamefilefailure.h"

#include <QDebug>

// Warns with the cause and the path, adding the system's text for a nonzero error; an unset
// failure logs nothing.
void GameFileFailure::log() const
{
    if (isSet() && error != 0)
        qWarning() << what << path << qt_error_string(error);
    else if (isSet())
        qWarning() << what << path;
}
