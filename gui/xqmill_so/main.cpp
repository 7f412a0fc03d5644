// xqmill_so: the graphical interface with the reduced menu set (no administration menus).
#include "GuiState.h"

int main(int argc, char** argv) {
  gui_startup(argc, argv, GuiBuild::Reduced);
  gui_main_loop();
}
