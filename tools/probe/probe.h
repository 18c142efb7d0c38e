// quelmar-probe: looks inside the built-in model, to check the engine against other tools.
#pragma once

namespace quelmar::probe {

// Each takes the arguments after the subcommand name and returns the exit status.
int Config(int argc, char** argv);      // the loaded configuration and its tensor directory
int Logits(int argc, char** argv);      // [--threads N] ID...: last logits, one %a per line
int EncodeText(int argc, char** argv);  // standard input -> ids on one line
int DecodeIds(int argc, char** argv);   // ID... -> bytes on standard output
int Perplexity(int argc, char** argv);  // [--threads N]: text on standard input -> loss
int Speed(int argc, char** argv);       // prompt, generation and weight-streaming tokens/s
int ExpTanh(int argc, char** argv);     // doubles on standard input -> exp, tanh pairs
int Chat(int argc, char** argv);        // [--no-reuse] CHAT FLAGS: the chat on this model

}  // namespace quelmar::probe
