#pragma once

#include <unistd.h>
#include <utility>

namespace Platform {

// A file descriptor that closes itself: one owner at a time, moved, never copied. Every room of the launcher
// closes its descriptors through it.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd(fd)
    {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept
        : fd(other.release())
    {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd; }
    bool isValid() const { return fd >= 0; }
    // Closes the descriptor held, if any, and takes `other`.
    void reset(int other = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = other;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }

private:
    int fd = -1;
};

} // namespace Platform
