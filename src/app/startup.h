// The program's entry: flags, banner, configuration, tokenizer and model bring-up, chat loop.
#pragma once

namespace quelmar {

// Returns the process exit status.
int RunChat(int argc, char** argv);

}  // namespace quelmar
