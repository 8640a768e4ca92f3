#pragma once

// Stand-ins for the macOS facilities the launcher relies on.
namespace Platform {
} // namespace Platform
