#include "usage.h"

#include "common/suggest.h"

namespace cli {

std::string UnknownCommand(std::string_view word, std::span<const std::string> commands)
{
    std::string text = "unknown command '" + std::string(word) + "'";
    if (const std::string *closest = suggest::Closest(word, commands); closest != nullptr)
        return text + "; did you mean '" + *closest + "'?";
    text += "; the commands are";
    for (std::size_t i = 0; i < commands.size(); ++i)
        text += (i == 0 ? " " : ", ") + commands[i];
    return text;
}

} // namespace cli
