#pragma once

#include <QString>

namespace Launcher {

// The one version constant: compared with the service's, shown in the log banner, the User-Agent and the
// window titles.
inline QString version()
{
    return QStringLiteral("2.4.2");
}

inline QString applicationName()
{
    return QStringLiteral("Brindlemoor Launcher");
}

inline QString userAgent()
{
    return QStringLiteral("BrindlemoorLauncher ") + version();
}

} // namespace Launcher
