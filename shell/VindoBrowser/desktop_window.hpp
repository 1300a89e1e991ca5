#pragma once

#include <memory>

#include <gtk/gtk.h>

#include "BrowserCore/platform.hpp"

namespace vindo::browser {

class DesktopWebView;

// The shell's one window on GTK: the interface's web view beside the page column (toolbar with
// the address field, find bar, and the page area with its status text, page or error page).
class DesktopWindow final : public browser_core::Window {
public:
    DesktopWindow(GtkApplication* application, const browser_core::WindowOptions& options);
    ~DesktopWindow() override;
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    GtkWindow* window() const { return GTK_WINDOW(window_); }
    GtkWidget* downloadsButton() const { return downloads_; }
    // The downloads button's own handler (the list is the application's, not the controller's).
    std::function<void()> onDownloads;

    void setDelegate(browser_core::WindowDelegate* delegate) override { delegate_ = delegate; }
    void setInterfaceView(browser_core::WebView& ui) override;
    void setTitle(const std::string& title) override;
    std::string title() const override;
    void show() override;
    void close() override;
    bool isVisible() const override;
    bool isOnScreen() const override;
    bool isKeyWindow() const override;

    void showPageText(const std::string& text) override;
    void showPageView(browser_core::WebView& page) override;
    void showErrorPage(const browser_core::ErrorPageTexts& texts) override;
    void hideErrorPage() override;
    bool errorPageVisible() const override;
    browser_core::ErrorPageTexts errorPageTexts() const override { return error_texts_; }
    std::optional<std::string> pageText() const override;

    void setToolbar(const browser_core::ToolbarState& state) override;
    browser_core::ToolbarState toolbar() const override { return toolbar_; }
    void setAddress(const std::string& fullURL) override;
    browser_core::AddressState address() const override;
    void focusAddress() override;
    std::optional<std::variant<browser_core::AddressEdit, std::string>> editAddress(const std::string& url,
        const std::optional<std::string>& replacement, std::optional<long long> location,
        std::optional<long long> length) override;
    void submitAddressText(const std::string& text) override;

    void setFindBarVisible(bool visible) override;
    bool findBarVisible() const override;
    std::string findText() const override;
    void setFindResult(bool found) override;
    void showSharePicker(const std::string& url) override;

    Focus focus() const override;
    void setFocus(Focus focus) override;

    browser_core::WindowMetrics metrics() const override;
    void setContentSize(double width, double height) override;
    void setDivider(double uiWidth) override;
    void setDarkAppearance(bool dark) override;
    void snapshot(
        bool toolbarOnly, std::optional<double> scale, std::function<void(browser_core::Snapshot)> completion) override;

    // What has the keyboard: while a menu of the bar has it, what had it before the menu opened.
    GtkWidget* focused_widget() const;
    // Whether the menu bar or one of its menus has the keyboard.
    bool menuHasKeyboard() const;
    // Gives the keyboard back from the menu bar to what had it before a menu opened.
    void restoreKeyboard();

    // Signal handlers.
    void on_focus();
    gboolean on_close_request();
    void on_address_activate();
    void on_address_focus(bool focused);
    void on_toolbar(browser_core::ToolbarAction action);
    void on_find(browser_core::FindAction action);
    void on_retry();
    void on_divider();
    void on_size();

private:
    void show_address_text();
    void hold_keyboard(GtkWidget* widget);
    void clear_page_area();

    browser_core::WindowDelegate* delegate_ = nullptr;
    bool headless_ = false;
    GtkWidget* window_ = nullptr;
    GtkWidget* paned_ = nullptr;
    GtkWidget* ui_slot_ = nullptr;
    GtkWidget* page_column_ = nullptr;
    GtkWidget* toolbar_box_ = nullptr;
    GtkWidget* back_ = nullptr;
    GtkWidget* forward_ = nullptr;
    GtkWidget* reload_ = nullptr;
    GtkWidget* share_ = nullptr;
    GtkWidget* downloads_ = nullptr;
    GtkWidget* address_ = nullptr;
    GtkWidget* find_bar_ = nullptr;
    GtkWidget* find_entry_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* page_slot_ = nullptr;
    GtkWidget* error_page_ = nullptr;
    GtkWidget* error_heading_ = nullptr;
    GtkWidget* error_host_ = nullptr;
    GtkWidget* error_reason_ = nullptr;
    GtkWidget* error_retry_ = nullptr;
    GtkWidget* status_label_ = nullptr;
    DesktopWebView* ui_view_ = nullptr;
    DesktopWebView* page_view_ = nullptr;
    std::optional<std::string> page_text_;
    browser_core::ErrorPageTexts error_texts_;
    browser_core::ToolbarState toolbar_;
    std::string full_url_;
    bool editing_ = false;
    GtkWidget* keyboard_ = nullptr; // weak: what had the keyboard outside the menus
    bool menu_opened_ = false; // a menu of the bar had the keyboard since it left keyboard_
    bool setting_text_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vindo::browser
