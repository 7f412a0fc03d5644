// xqmill: the graphical interface with the full menu set.
#include "GuiState.h"

int main(int argc, char** argv) {
  gui_startup(argc, argv, GuiBuild::Full);
  gui_main_loop();
}
