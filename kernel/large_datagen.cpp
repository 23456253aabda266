// Host tool: writes the large kernel proper's generated data to a file.
#include <cstdio>
#include <string>
#include <vector>

#include "large_pattern.h"

// Returns 2 for wrong usage and 1 for a failed write. The data goes to a temporary name first, so
// a failed run leaves no partial OUTPUT.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::vector<u8> data(LARGE_PATTERN_SIZE);
    large_pattern_state st;
    large_pattern_init(&st);
    large_pattern_fill(&st, data.data(), data.size());
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    // fclose belongs to the check: buffered bytes may reach the disk only then.
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
        std::perror(tmp.c_str());
        std::remove(tmp.c_str());
        return 1;
    }
    if (std::rename(tmp.c_str(), argv[1]) != 0) {
        std::perror(argv[1]);
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
