// The temporary files of the programs' writers and their removal once the
// writer has ended. A writer names its temporary file after the file it
// writes: "{name}.{pid}.tmp", fixed per process and target, or
// "{name}.{pid}.{n}.tmp", new for every write (n a counter of the process).
#pragma once

#include "platform/folder.h"
#include "platform/process.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::core {

// "{name}.{pid}.tmp"
std::string temporary_name(std::string_view name, std::uint32_t pid);
// "{name}.{pid}.{n}.tmp"
std::string temporary_name(std::string_view name, std::uint32_t pid, std::uint64_t n);

// The temporaries of one file a writer of the program writes. In the name a
// "#" stands for a decimal number (the files of a numbered series).
struct TemporaryFamily {
    enum class Form { PerProcess, PerWrite };
    std::string name;
    Form form = Form::PerWrite;
};

// The writer's process id when file is a temporary of the family, in the
// writer's exact naming (decimal numbers without leading zeros, a process id
// no greater than platform::kMaxProcessId); nothing for any other name.
std::optional<std::uint32_t> temporary_writer(std::string_view file, const TemporaryFamily& family);

// Removes from folder the regular files named as temporaries of the families
// whose writer has ended: what a write killed half-way left behind. Links,
// folders, FIFOs and every other name stay, and so does a file whose writer
// runs or cannot be asked about. The names removed.
std::vector<std::string> remove_stale_temporaries(const platform::Folder& folder,
                                                  std::span<const TemporaryFamily> families,
                                                  platform::ProcessTable& processes);

}  // namespace quarvel::core
