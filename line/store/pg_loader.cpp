// The program's side of the PostgreSQL module: found beside the running
// program, else in its library folder, loaded once, the first time a run
// names a PostgreSQL database, and kept for the life of the process (its
// connections live in it).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "line/store/pg_module.h"

#ifndef TALVOLINE_MODULE_DIR
#define TALVOLINE_MODULE_DIR "../lib/talvoline"
#endif

namespace talvoline {
namespace {

// The loaded module; null until the first PostgreSQL database.
const PgModule* loaded = nullptr;
double load_seconds = 0;  // spent in dlopen, see pg_module_load_seconds()

std::filesystem::path program_folder() {
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(path, static_cast<size_t>(n))).parent_path();
}

const PgModule& module() {
    if (loaded) return *loaded;
    const std::filesystem::path folder = program_folder();
    const std::filesystem::path candidates[] = {
        folder / kPgModuleFile,
        folder / TALVOLINE_MODULE_DIR / kPgModuleFile,  // relative to the installed program
    };
    std::string why = "not found";
    for (const auto& path : candidates) {
        if (!std::filesystem::exists(path)) continue;
        const auto start = std::chrono::steady_clock::now();
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        load_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!handle) {
            const char* text = dlerror();
            why = text ? text : "cannot be loaded";
            continue;
        }
        using Entry = const PgModule* (*)();
        auto entry = reinterpret_cast<Entry>(dlsym(handle, kPgModuleEntry));
        const PgModule* m = entry ? entry() : nullptr;
        if (!m || m->version != kPgModuleVersion) {
            why = path.string() + " is of another talvoline";
            dlclose(handle);
            continue;
        }
        loaded = m;
        return *loaded;
    }
    throw StoreError(std::string("PostgreSQL support (") + kPgModuleFile + ") " + why +
                     "; install talvoline completely, or use a SQLite file");
}

}  // namespace

PgTarget describe_postgresql(const std::string& conninfo) {
    return module().describe(conninfo);
}

std::unique_ptr<SqlConnection> open_postgresql(const PgTarget& target) {
    return module().open(target);
}

double pg_module_load_seconds() {
    return load_seconds;
}

}  // namespace talvoline
