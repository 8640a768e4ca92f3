/*
 * Installs a seccomp filter on the calling thread that hands a chosen system call to a listener
 * thread instead of running it at once. install() starts that thread first and passes it the
 * listener descriptor through a promise; the thread runs meanwhile while the first notified call
 * waits, then lets that call and every later one continue.
 */
#include "heldcall.h"

#include <cstddef>
#include <future>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace HeldCall {

namespace {

bool install(std::vector<sock_filter> filter, const std::function<void()>& meanwhile)
{
    std::promise<int> listener;
    std::future<int> heard = listener.get_future();
    // Started before the filter, so its own calls are not under it.
    std::thread([meanwhile, heard = std::move(heard)]() mutable {
        // Blocks until set_value below, so the thread never reads a descriptor before the install
        // attempt ends; on -1 it just exits.
        const int fd = heard.get();
        if (fd < 0)
            return;
        for (bool first = true;; first = false) {
            seccomp_notif call = {};
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
                return;
            // The held call stays blocked in the kernel until the answer is sent, so meanwhile
            // runs entirely before it goes on.
            if (first)
                meanwhile();
            seccomp_notif_resp answer = {};
            answer.id = call.id;
            // CONTINUE makes the kernel carry out the call as if the filter had allowed it.
            answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &answer);
        }
    }).detach();
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Installing a filter without CAP_SYS_ADMIN requires no_new_privs; FLAG_NEW_LISTENER makes
    // seccomp return the notification descriptor.
    const int fd =
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
            ? int(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program))
            : -1;
    listener.set_value(fd);
    return fd >= 0;
}

} // namespace

bool holdFirst(long number, const std::function<void()>& meanwhile)
{
    // The call number is loaded; on a match the next statement returns USER_NOTIF, otherwise the
    // jump skips one statement and allows the call.
    return install({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(number), 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
                   meanwhile);
}

// A different number jumps over three statements straight to ALLOW; args[1] sits one 64-bit slot
// past the start of args, and a mismatch there skips one statement to ALLOW.
bool holdFirst(long number, unsigned long second, const std::function<void()>& meanwhile)
{
    // The low half of the argument, on this little-endian machine.
    return install({BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(number), 0, 3),
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + sizeof(__u64)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(second), 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
                   meanwhile);
}

} // namespace HeldCall
