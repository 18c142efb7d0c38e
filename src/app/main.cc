/*
 * Hands the process arguments to RunChat and returns its result as exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) {
  return quelmar::RunChat(argc, argv);
}
