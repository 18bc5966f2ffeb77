// A build without the window toolkit (a self-contained executable cannot carry the
// desktop's own libraries): every session is a console session.
#include "updater/frontend/window/window.h"

namespace orvane::frontend::window {

std::unique_ptr<FrontEnd> NewWindowFrontEnd(updaterconfig::Config /*config*/,
                                            std::unique_ptr<FrontEnd> console) {
  return console;
}

}  // namespace orvane::frontend::window
