#pragma once
// The browser client's pages: the wall of cameras at "/", one camera at "/camera/NAME/",
// and the files they load under "/web/". The files are plain HTML, CSS and JavaScript,
// read once at start from the page folder; nothing is fetched from elsewhere.
#include <map>
#include <string>
#include <vector>

#include "bridge/camera.h"

typedef struct _SoupServerMessage SoupServerMessage;

namespace vantik::bridge {

// The page folder: share/vantik/web beside the installed program, or else the source
// tree's, for a program run from its build folder. Empty when neither exists.
std::string find_web_folder();

class WebPages {
public:
    // Reads the folder's files; false with a reason in `error`.
    bool load(const std::string& folder, std::string& error);

    // Answers a GET or HEAD of one of the pages; false for any other path. For
    // HttpServer::add_handler.
    bool serve(SoupServerMessage* message, const std::string& path,
               const std::vector<Camera*>& cameras) const;

    // The text of one of the files ("login.html"); empty when there is no such file.
    std::string text(const std::string& name) const;

private:
    struct File {
        std::string type;
        std::string body;
    };
    void answer(SoupServerMessage* message, const File& file) const;
    std::map<std::string, File> files_;
};

}  // namespace vantik::bridge
