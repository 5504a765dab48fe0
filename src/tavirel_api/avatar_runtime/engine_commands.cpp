/*
 * Builds the shell text and argument lists that the provisioner runs. The Docker start script is
 * placed in front of the image check, the image load and the container command, and distro_command
 * carries any such script into the distribution as root. Caller values go through shell_quote
 * before they enter a script. The archive helpers decide whether a package needs extraction and
 * what tar name it yields.
 */
#include "tavirel_api/avatar_runtime/engine_commands.hpp"

#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api::provisioning {

std::string docker_start_script() {
  // Each fallback runs only when the previous one fails; dockerd starts in the background with its
  // iptables, bridge and forwarding features off and its output in /var/log/dockerd.log.
  std::string script =
      "if ! timeout 30s systemctl start docker; then if ! timeout 30s service docker start; then nohup dockerd "
      "--host=unix:///var/run/docker.sock --iptables=false --bridge=none --ip-forward=false --ip-masq=false "
      ">/var/log/dockerd.log 2>&1 </dev/null & true; fi; fi; for _ in ";
  // Writes "1 2 ... 30" as the loop list, so the engine gets up to 30 polls, each taking up to 5
  // seconds plus a 1 second sleep, before the final check.
  for (int i = 1; i <= 30; ++i) {
    if (i > 1) script += ' ';
    script += std::to_string(i);
  }
  // The loop exits 0 at the first answer; otherwise the last docker version decides the script's
  // exit code.
  script += "; do timeout 5s docker version >/dev/null 2>&1 && exit 0; sleep 1; done; timeout 5s docker version "
            ">/dev/null 2>&1";
  return script;
}

std::string container_removal_script(std::string_view container_name) {
  return "docker rm -f " + shell_quote(container_name) + " >/dev/null 2>&1 || true";
}

std::string image_presence_script(std::string_view image_reference) {
  const std::string inspect = "docker image inspect " + shell_quote(image_reference) + " --format '{{.RepoTags}}'";
  return join_shell_steps({docker_start_script(), inspect});
}

std::string image_load_script(std::string_view wsl_image_tar) {
  return join_shell_steps({docker_start_script(), "docker load -i " + shell_quote(wsl_image_tar)});
}

std::string container_run_script(std::string_view container_name, std::string_view image_reference,
                                 std::string_view wsl_data_dir) {
  // Runs with host networking, all GPUs through the nvidia runtime, privileged mode and 8 GB of
  // shared memory; python -u keeps the app's output unbuffered for the process's log files.
  return "docker run --rm --name " + shell_quote(container_name) +
         " --network host --gpus all --runtime nvidia --privileged --shm-size 8g " + "-v " +
         shell_quote(wsl_data_dir) + ":/code/data " + shell_quote(image_reference) + " bash -lc " +
         shell_quote("cd /code && python -u /code/app_local.py");
}

std::string container_command_script(std::string_view container_name, std::string_view image_reference,
                                     std::string_view wsl_data_dir) {
  // The removal comes before the run so a leftover container with the same name cannot block it.
  return join_shell_steps({docker_start_script(), container_removal_script(container_name),
                           container_run_script(container_name, image_reference, wsl_data_dir)});
}

std::vector<std::string> distro_command(std::string_view distro_name, std::string_view script) {
  return {"wsl.exe", "-d", std::string(distro_name), "-u", "root", "--", "bash", "-lc", std::string(script)};
}

std::vector<std::string> extract_archive_command(const std::filesystem::path& extractor,
                                                 const std::filesystem::path& archive,
                                                 const std::filesystem::path& output_path) {
  return {extractor.string(), "x", "-aoa", "-o" + output_path.parent_path().string(), archive.string()};
}

bool is_compressed_archive(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Example: "engine.TAR.ZST" has the extension ".ZST", lowered to ".zst", so it counts even
  // though the case-sensitive suffix test fails.
  return name.ends_with(".tar.zst") || text::ascii_lower(path.extension().string()) == ".zst";
}

std::string archive_tar_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // Examples: "engine.tar.zst" gives "engine.tar", "engine.zst" gives "engine.tar", and
  // "engine.tar" is unchanged. Only a lowercase ".zst" is stripped, so "engine.ZST" gives
  // "engine.ZST.tar".
  if (name.ends_with(".zst")) name.resize(name.size() - 4);
  if (!name.ends_with(".tar")) name += ".tar";
  return name;
}

}  // namespace tavirel_api::provisioning
