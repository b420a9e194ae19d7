#pragma once
// The SSH password-helper mode of the programs: ssh runs the program with
// a prompt, and the helper asks the local control plane for the answer.
namespace rez::askpass {

// True when both REZ_SSH_ASKPASS_URL and REZ_SSH_ASKPASS_NONCE are present
// (an empty value counts as present).
bool requested();

// The helper run; prompt is the first command-line argument ("" when
// none). Returns the exit status: 0 when the answer was printed, 1 otherwise.
int run(const char* prompt);

}  // namespace rez::askpass
