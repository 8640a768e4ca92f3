#pragma once

namespace TestLimits {

// How long a test waits for an event before it calls the wait failed. Only a hung test gets there: no
// loaded, two-core or sanitized machine comes near it, and a wait that ends early because its event came
// costs nothing. It stays below the time a suite may take, so a hang still names the wait it hung in.
constexpr int kHungMs = 120000;

} // namespace TestLimits
