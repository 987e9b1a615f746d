// Tidewell: puts a diving competition's live results on a Corvane scoreboard.
#include "bridge/app/application.h"

int main(int argc, char** argv) {
  return tidewell::RunTidewell(argc, argv);
}
