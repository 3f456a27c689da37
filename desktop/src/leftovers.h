// What the program's writes leave when they are killed half-way: their
// temporary files, by folder, and their removal at start. Only names of the
// program's own writers in the folders they write are looked at.
#pragma once

#include "core/temporaries.h"
#include "platform/process.h"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace quarvel::desktop {

// A folder the program writes through temporary files: the folder it lies
// in (opened as named), its own name there (opened without following a
// link), and the files the program writes in it.
struct SweptFolder {
    std::filesystem::path base;
    std::filesystem::path name;
    std::vector<core::TemporaryFamily> families;
};

// The data root's config, tmp and ipc; the program's per-user folder
// (app_config); the startup folder when there is one.
std::vector<SweptFolder> swept_folders(const std::filesystem::path& root, const std::filesystem::path& app_config,
                                       const std::optional<std::filesystem::path>& startup);

// Removes the temporaries of writers that have ended from the folders that
// can be opened so (a missing folder or a link there is passed over); the
// paths removed.
std::vector<std::filesystem::path> remove_leftover_temporaries(std::span<const SweptFolder> folders,
                                                               platform::ProcessTable& processes);

}  // namespace quarvel::desktop
