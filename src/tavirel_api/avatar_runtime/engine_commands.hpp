#pragma once
// The fixed command lines that drive the engine: the Docker start script, the image and
// container scripts, the wsl.exe argument lists that carry a script into the distribution, and
// the 7-Zip extraction of a compressed package archive.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api::provisioning {

// Starts the Docker engine inside the distribution (systemd, then the service command, then
// dockerd itself) and polls `docker version` until it answers: exit 0 exactly when it does.
std::string docker_start_script();

// Force-removes any container of that name, discarding its output; always succeeds.
std::string container_removal_script(std::string_view container_name);
// Exit 0 when the image is present (after making sure the engine runs).
std::string image_presence_script(std::string_view image_reference);
// Loads the tar (its path as the distribution sees it) into the engine.
std::string image_load_script(std::string_view wsl_image_tar);
// The foreground `docker run --rm` of the engine, its data folder mounted at /code/data.
std::string container_run_script(std::string_view container_name, std::string_view image_reference,
                                 std::string_view wsl_data_dir);
// The start script, the removal and the run script, joined.
std::string container_command_script(std::string_view container_name, std::string_view image_reference,
                                     std::string_view wsl_data_dir);

// "wsl.exe -d <distro> -u root -- bash -lc <script>": the script as root in a login shell.
std::vector<std::string> distro_command(std::string_view distro_name, std::string_view script);

// "<extractor> x -aoa -o<folder of output_path> <archive>".
std::vector<std::string> extract_archive_command(const std::filesystem::path& extractor,
                                                 const std::filesystem::path& archive,
                                                 const std::filesystem::path& output_path);

// A Zstandard archive that must be extracted before use: ".tar.zst", or any ".zst" in any case.
bool is_compressed_archive(const std::filesystem::path& path);
// The name of the tar an archive holds: one ".zst" removed, ".tar" added when missing.
std::string archive_tar_name(const std::filesystem::path& path);

}  // namespace tavirel_api::provisioning
