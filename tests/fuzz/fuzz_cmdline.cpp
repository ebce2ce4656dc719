// The command-line parser on arbitrary words: the input is split at NUL bytes into argv.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "tests/support/NullDisplay.h"

// Each NUL ends a word, so n NULs give n + 1 words after the program name, empty words included;
// empty input still passes one empty argument.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = {"helixport-updater"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char*> argv;
    // The pointers stay valid because words is not resized after this point; argv ends with
    // nullptr as main would get it.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    NullDisplay display;
    Parameters params;
    // The result is ignored: only crashes count.
    _get_params(display, static_cast<int>(words.size()), argv.data(), &params);
    return 0;
}
