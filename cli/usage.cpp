/*
 * Words the messages for commands and options that the tool does not know. Both functions quote
 * the word and leave the ending to Suggestion, which names the closest known one or else lists
 * them all.
 */
#include "usage.h"

#include "common/suggest.h"

namespace cli {
namespace {

// "; did you mean 'read'?", or "; the commands are a, b" when none is close.
std::string Suggestion(std::string_view word, std::span<const std::string> names, const std::string &which)
{
    if (const std::string *closest = suggest::Closest(word, names); closest != nullptr)
        return "; did you mean '" + *closest + "'?";
    std::string text = "; " + which;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? " " : ", ") + names[i];
    return text;
}

} // namespace

std::string UnknownCommand(std::string_view word, std::span<const std::string> commands)
{
    return "unknown command '" + std::string(word) + "'" + Suggestion(word, commands, "the commands are");
}

std::string UnknownOption(std::string_view word, std::string_view verb, std::span<const std::string> options)
{
    // Without a verb the message names none, and the list is introduced as the options in general.
    const std::string where = verb.empty() ? std::string() : " for " + std::string(verb);
    return "unknown option '" + std::string(word) + "'" + where +
           Suggestion(word, options,
                      verb.empty() ? "the options are" : "the options of " + std::string(verb) + " are");
}

} // namespace cli
