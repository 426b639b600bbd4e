// Where the program keeps its files: the data folder, the resource directory, the port.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tess {

inline constexpr const char* VERSION = "0.9.36";
inline constexpr const char* CODENAME = "Larch";

// Listening port: 1176, or PALISADE_PORT. Set by init_port().
extern int PORT;

namespace core {

namespace fs = std::filesystem;

// Reads PALISADE_PORT into PORT; throws std::invalid_argument when it is not a decimal port.
void init_port();
// The port value from the text of PALISADE_PORT; nullopt when it is not a decimal port number.
std::optional<int> parse_port(const std::string& text);

// The directory that holds the running program.
fs::path program_dir();
// A packaged install keeps its resources in ../share/tessarine beside bin/.
bool is_packaged();

// Chooses the data folder by the three rules (environment, packaged, development run),
// creates it and returns it. Does not change the current choice.
fs::path choose_data_dir();
// Creates a missing data folder 0700 (its parents with the usual modes); an existing one is
// left as it is (a development run keeps its files beside the program).
void create_data_dir(const fs::path& dir);

// At start: an existing data folder (not a development run's program folder) loses group and
// other access, and so do the named files in it (secrets an earlier version left readable).
void tighten_data_dir(const fs::path& dir, const std::vector<std::string>& secret_files);
// Files that hold secrets, for tighten_data_dir.
extern const std::vector<std::string> SECRET_FILES;

const fs::path& data_dir();
void set_data_dir(const fs::path& dir);
fs::path data_path(const std::string& name);

const fs::path& resource_dir();
void set_resource_dir(const fs::path& dir);

}  // namespace core

// Path of a shipped resource file.
std::filesystem::path _resource(const std::string& name);

}  // namespace tess
