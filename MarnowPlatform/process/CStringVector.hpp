// CStringVector: the NUL-terminated char* array a spawn or exec call takes
// (argv, envp), built from strings this object owns, so the pointers stay
// valid for as long as it lives. Not thread-safe; one per spawn.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace marnow {

class CStringVector {
  public:
    void add(std::string text) { storage_.push_back(std::move(text)); }
    // The pointers of every string added, followed by a null pointer.
    char* const* pointers() {
        pointers_.clear();
        for (std::string& text : storage_) {
            pointers_.push_back(text.data());
        }
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

  private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

}  // namespace marnow
