// Opening a document, folder or web link with the user's default program.
#pragma once

#include <string>

namespace quarvel::platform {

class Opener {
public:
    virtual ~Opener() = default;
    // Returns a code in the Windows style: above 32 means the request was
    // handed to the default program, 32 or less is a failure.
    virtual int open(const std::string& target) = 0;
};

// The desktop's default handler; the target is passed as one argument, never
// through a shell.
Opener& system_opener();

}  // namespace quarvel::platform
