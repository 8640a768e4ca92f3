// Stands in for the launcher executable of a bundle: records where it was started from and its arguments,
// one per line, in the file that BRINDLEMOOR_ARGRECORDER_FILE names (written whole, then renamed).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* out = std::getenv("BRINDLEMOOR_ARGRECORDER_FILE");
    if (!out)
        return 1;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string text = (n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string()) + "\n";
    for (int i = 1; i < argc; ++i)
        text += std::string(argv[i]) + "\n";
    const std::string temporary = std::string(out) + ".part";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file)
        return 1;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written)
        return 1;
    return std::rename(temporary.c_str(), out) == 0 ? 0 : 1;
}
