#pragma once
// InfoViewController: "Acknowledgements", the licence notices of what the application ships in a
// read-only text view. It shows only the back arrow: any right bar button (the "Done" of the stack
// it is pushed into) is taken away each time its views are laid out. The text view keeps to the
// screen's view, so under a navigation bar the end of the text can still be scrolled into sight.
#include <memory>
#include <string>

#include "platform/ui/text_field.h"
#include "screens/root_view_controller.h"

class InfoViewController : public RootViewController {
  public:
    const char* className() const override { return "InfoViewController"; }
    void init() override;
    void viewDidLayoutSubviews() override;

    // The bundle's "Acknowledgements.txt" (empty, with a log line, when it cannot be read).
    static std::string acknowledgementsText();

    std::shared_ptr<ui::TextView> ackTextView;

  private:
    void doInit();
};
