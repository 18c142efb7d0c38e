// The program's entry: flags, banner, configuration, tokenizer and model bring-up, chat loop.
#pragma once

namespace quelmar {

// Returns the process exit status. reuseCache as ChatEngine::ReuseCache; only developer tools
// turn it off.
int RunChat(int argc, char** argv, bool reuseCache = true);

}  // namespace quelmar
