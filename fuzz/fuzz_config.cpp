// Any bytes in the configuration file must give a map that starts with the eleven known keys
// in their order, never a crash; whatever was read must survive a save and a second read
// unchanged, and the typed readers must accept every value.
#include "fuzz_check.h"
#include "skevlin/config.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace skevlin;

namespace {

void write_config(const std::uint8_t* data, std::size_t size)
{
    QFile file(CONFIG_FILE());
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "scratch file opens");
    file.write(reinterpret_cast<const char*>(data), qint64(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A private home, so the fuzzer never touches a real configuration; paths are fixed on
    // first use, so this must come before anything reads them.
    // In memory where possible: every save ends in a sync to disk.
    char in_memory[] = "/dev/shm/skevlin-fuzz-config.XXXXXX";
    char on_disk[] = "/tmp/skevlin-fuzz-config.XXXXXX";
    const char* home = mkdtemp(in_memory);
    if (!home)
        home = mkdtemp(on_disk);
    check(home != nullptr, "scratch home");
    setenv("HOME", home, 1);
    QLoggingCategory::setFilterRules(QStringLiteral("skevlin.*=false"));
    _ensure_dirs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    write_config(data, size);
    const AppConfig loaded = load_config();
    check(loaded.is_object(), "an object");

    const AppConfig defaults = default_config();
    check(loaded.size() >= defaults.size(), "every default key present");
    auto it = loaded.items().begin();
    for (const auto& [key, value] : defaults.items()) {
        check(it.key() == key, "known keys first, in order");
        ++it;
    }
    for (const auto& [key, value] : loaded.items()) {
        const std::string k = key;
        (void)config_text(loaded, k.c_str());
        (void)config_int(loaded, k.c_str(), 0);
        (void)config_text_list(loaded, k.c_str());
        (void)config_is_null_or_absent(loaded, k.c_str());
    }

    // No credential store is installed, so the key would be dropped from the file: compare
    // without it.
    save_config(loaded);
    AppConfig again = load_config();
    AppConfig expected = loaded;
    expected["tile_api_key"] = "";
    again["tile_api_key"] = "";
    check(again == expected, "a saved map reads back the same");
    check(config_to_json_text(again) == config_to_json_text(expected), "same text after a round trip");
    return 0;
}
