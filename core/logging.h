#pragma once

// Every diagnostic goes through the toolkit's message functions; this installs the handler that writes
// them to "launcher.log" in the root folder.
namespace Logging {

void init();
void shutdown();

} // namespace Logging
