// The bash and zsh completion scripts (see doc.h).
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/command/doc.h"

namespace zorvex::command {
namespace {

// One command of the tree as the scripts see it.
struct Entry {
  // The scripts rebuild this key while they walk the typed words, so it must be spelt exactly as
  // they do: "prog config show" is "prog_config_show".
  std::string key;                    // the command path with "_" for blanks
  std::vector<std::string> offered;   // subcommand names offered
  std::vector<std::string> known;     // every subcommand name that descends (hidden ones too)
  std::vector<std::string> flags;     // visible flags of the command not among the global ones
  std::vector<std::string> value_flags;  // those flags (hidden ones too) that need a value
};

// Entries come in depth-first order, a parent before its children. The global flags are kept once
// here instead of being repeated in each entry.
struct Tree {
  std::vector<Entry> entries;
  std::vector<std::string> global_flags;
  std::vector<std::string> global_value_flags;
};

std::string Key(const Command& cmd) {
  std::string key = cmd.CommandPath();
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

// The words of one flag: "--name" and "-x" (unless its one-letter form is deprecated).
void FlagWords(const flags::Flag& f, std::vector<std::string>* visible, std::vector<std::string>* value) {
  // Hidden and deprecated flags are not offered, but their words still go to the value list.
  // Otherwise the argument after such a flag would be taken for a subcommand or a plain argument.
  const bool shown = !f.Hidden && f.Deprecated.empty();
  // NoOptDefVal is the value used when the flag stands alone, as with a boolean, so only flags
  // without one use up the next word.
  const bool needs_value = f.NoOptDefVal.empty();
  std::vector<std::string> words = {"--" + f.Name};
  if (!f.Shorthand.empty()) words.push_back("-" + f.Shorthand);
  for (size_t i = 0; i < words.size(); i++) {
    // Index 0 is the long form and index 1 the letter. A flag --name with a deprecated letter n
    // offers "--name" only, yet both "--name" and "-n" are recorded as taking a value.
    if (shown && (i == 0 || f.ShorthandDeprecated.empty())) visible->push_back(words[i]);
    if (needs_value) value->push_back(words[i]);
  }
}

void Collect(Command& cmd, Tree* tree) {
  // Must come before AllFlags is read, so that --help and -h are among the words offered. It
  // changes the command, which is why it is not passed as const.
  cmd.InitDefaultHelpFlag();
  Entry e;
  e.key = Key(cmd);
  for (Command* sub : cmd.Commands()) {
    // Deprecated commands are left out of both lists, and the loop at the end skips them too, so
    // every name in known has an entry of its own under the longer key.
    if (!sub->Deprecated.empty()) continue;
    e.known.push_back(sub->Name());
    // The help command is named separately so that it is offered even when IsAvailableCommand does
    // not hold for it.
    if (sub->IsAvailableCommand() || sub == cmd.HelpCommand()) e.offered.push_back(sub->Name());
  }
  const flags::FlagSet& global = flags::CommandLine();
  cmd.AllFlags().VisitAll([&](flags::Flag& f) {
    // Compares addresses, not just names: a command's own flag that has the name of a global one
    // is a different object and stays in the entry.
    if (global.Lookup(f.Name) == &f) return;
    FlagWords(f, &e.flags, &e.value_flags);
  });
  tree->entries.push_back(std::move(e));
  for (Command* sub : cmd.Commands()) {
    // Hidden commands are followed as well, so completion works below one once its name has been
    // typed in full.
    if (sub->Deprecated.empty()) Collect(*sub, tree);
  }
}

Tree CollectTree(Command& root) {
  Tree tree;
  Collect(root, &tree);
  flags::CommandLine().VisitAll(
      [&](flags::Flag& f) { FlagWords(f, &tree.global_flags, &tree.global_value_flags); });
  return tree;
}

// A word for the shell in single quotes; nothing inside is expanded.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is added
    // and a new quote is opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The list becomes a single shell word that the scripts later split at blanks, so no entry may
// contain one. An empty list gives '' and thus still a valid table value.
std::string QuotedList(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return Quote(joined);
}

// Replaces every "@ROOT@" in the script text by the root's name.
std::string WithRoot(std::string_view text, const std::string& root) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find("@ROOT@", pos);
    // When no mark is left, at is npos and the length runs past the end, so substr returns the
    // rest of the text and the loop stops on the next line.
    out.append(text.substr(pos, at - pos));
    if (at == std::string_view::npos) break;
    out += root;
    // 6 is the length of "@ROOT@". The search goes on in the template, not in the inserted name,
    // so the name itself is never searched for the mark.
    pos = at + 6;
  }
  return out;
}

std::string Tables(const Tree& tree, const std::string& root, bool zsh) {
  // field is a pointer to a member of Entry, so the same loop writes each of the four tables from
  // a different list.
  auto table = [&](const std::string& name, auto field) {
    // -g makes the arrays global even when the script is loaded from inside a function; without it
    // they would be gone by the time a completion is asked for. The zsh form declares first and
    // assigns in a second statement.
    std::string out = zsh ? "typeset -gA " + name + "\n" + name + "=(\n" : "declare -gA " + name + "=(\n";
    for (const Entry& e : tree.entries) {
      const std::vector<std::string>& words = e.*field;
      if (zsh) {
        // zsh takes keys and values in turn, bash wants [key]=value; the quoting is the same for
        // both.
        out += "    " + Quote(e.key) + " " + QuotedList(words) + "\n";
      } else {
        out += "    [" + Quote(e.key) + "]=" + QuotedList(words) + "\n";
      }
    }
    return out + ")\n";
  };
  // For the root "prog" this gives "__prog_". The script texts spell the same names as
  // "__@ROOT@_commands" and so on, so a table renamed here has to be renamed in both scripts.
  const std::string p = "__" + root + "_";
  std::string out;
  out += "# The subcommands of each command (by its path with \"_\" for blanks): those offered, and all\n";
  out += "# that are recognised when typed.\n";
  out += table(p + "commands", &Entry::offered);
  out += table(p + "known_commands", &Entry::known);
  out += "# The flags of each command besides the global ones: those offered, and those that take a value.\n";
  out += table(p + "flags", &Entry::flags);
  out += table(p + "value_flags", &Entry::value_flags);
  out += "# The global flags, accepted by every command.\n";
  // Plain strings, not arrays, so one form of assignment serves both shells.
  out += p + "global_flags=" + QuotedList(tree.global_flags) + "\n";
  out += p + "global_value_flags=" + QuotedList(tree.global_value_flags) + "\n";
  return out;
}

// The words before the cursor are walked to find the command: "prog config show" moves cmd from
// prog to prog_config to prog_config_show. A flag that needs a value skips the next word, and the
// first word that is no subcommand ends the descent. Then the order of the checks decides: files
// for a flag's value, flags after a dash, then subcommand names, the custom function, and files as
// the last resort. The init function sets variables that its caller declared local, so they must
// keep the same names in both.
constexpr const char* kBashScript = R"(
# __@ROOT@_init_completion [-n CHARS]: sets cur, prev, words and cword (declared local by the
# caller) from COMP_WORDS and COMP_CWORD; word breaks among CHARS that the shell split off are
# joined again to the words they were typed against.
__@ROOT@_init_completion()
{
    COMPREPLY=()
    local exclude= i j c w rest line
    if [[ $1 == -n ]]; then
        for (( i = 0; i < ${#2}; i++ )); do
            c=${2:i:1}
            [[ $COMP_WORDBREAKS != *"$c"* ]] || exclude+=$c
        done
    fi
    words=()
    cword=$COMP_CWORD
    if [[ -z $exclude ]]; then
        words=("${COMP_WORDS[@]}")
    else
        line=$COMP_LINE
        j=0
        for (( i = 0; i < ${#COMP_WORDS[@]}; i++ )); do
            w=${COMP_WORDS[i]}
            rest=$w
            for (( c = 0; c < ${#exclude}; c++ )); do
                rest=${rest//"${exclude:c:1}"/}
            done
            if (( i > 0 )) && [[ -n $w && -z $rest ]]; then
                # A word break: it belongs to the word before it when no blank stood between them.
                if [[ $line != [[:blank:]]* ]] && (( j >= 2 )); then
                    (( j-- ))
                fi
                words[j]+=$w
                (( i != COMP_CWORD )) || cword=$j
                line=${line#*"$w"}
                # The word after it continues this one unless a blank follows.
                if [[ $line == [[:blank:]]* ]]; then
                    (( j++ ))
                fi
                continue
            fi
            words[j]+=$w
            (( i != COMP_CWORD )) || cword=$j
            line=${line#*"$w"}
            (( j++ ))
        done
    fi
    cur=${words[cword]}
    prev=
    (( cword < 1 )) || prev=${words[cword-1]}
    return 0
}

# __@ROOT@_has WORD LIST: whether WORD is one of the blank-separated words of LIST.
__@ROOT@_has()
{
    local w
    local -a list
    read -r -a list <<< "$2"
    for w in "${list[@]}"; do
        [[ $w != "$1" ]] || return 0
    done
    return 1
}

# Offers the local paths that start with the current word.
__@ROOT@_complete_files()
{
    local -a files=()
    mapfile -t files < <(compgen -f -- "$cur")
    COMPREPLY=("${files[@]}")
    [[ ${#COMPREPLY[@]} -eq 0 ]] || compopt -o filenames 2>/dev/null
    return 0
}

__start_@ROOT@()
{
    local cur prev words cword
    if declare -F _init_completion > /dev/null; then
        _init_completion -n =: || return
    else
        __@ROOT@_init_completion -n =: || return
    fi
    local cmd=@ROOT@ c w name found nouns=0 dashdash=0
    local -a list
    for (( c = 1; c < cword; c++ )); do
        w=${words[c]}
        if (( dashdash )); then
            continue
        fi
        case $w in
            --)
                dashdash=1
                ;;
            --*=*)
                ;;
            -?*)
                if __@ROOT@_has "$w" "${__@ROOT@_value_flags[$cmd]} $__@ROOT@_global_value_flags"; then
                    (( c++ ))
                fi
                ;;
            *)
                if (( ! nouns )); then
                    found=
                    read -r -a list <<< "${__@ROOT@_known_commands[$cmd]}"
                    for name in "${list[@]}"; do
                        [[ $w != "$name" ]] || found=$name
                    done
                    if [[ -n $found ]]; then
                        cmd=${cmd}_$found
                    else
                        nouns=1
                    fi
                fi
                ;;
        esac
    done
    COMPREPLY=()
    if (( ! dashdash && cword > 1 )) && [[ $prev == -?* && $prev != *=* ]] &&
        __@ROOT@_has "$prev" "${__@ROOT@_value_flags[$cmd]} $__@ROOT@_global_value_flags"; then
        __@ROOT@_complete_files
        return 0
    fi
    if (( ! dashdash )) && [[ $cur == -* ]]; then
        if [[ $cur != *=* ]]; then
            read -r -a list <<< "${__@ROOT@_flags[$cmd]} $__@ROOT@_global_flags"
            for name in "${list[@]}"; do
                [[ $name != "$cur"* ]] || COMPREPLY+=("$name")
            done
        fi
        return 0
    fi
    if (( ! nouns && ! dashdash )); then
        read -r -a list <<< "${__@ROOT@_commands[$cmd]}"
        for name in "${list[@]}"; do
            [[ $name != "$cur"* ]] || COMPREPLY+=("$name")
        done
    fi
    if [[ ${#COMPREPLY[@]} -eq 0 ]] && declare -F __@ROOT@_custom_func > /dev/null; then
        __@ROOT@_custom_func
    fi
    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        __@ROOT@_complete_files
    fi
    return 0
}

complete -o default -F __start_@ROOT@ @ROOT@

# ex: ts=4 sw=4 et filetype=sh
)";

// Follows the same walk as the bash script, with zsh's rules: words counts from 1 and holds the
// program name first, so the loop starts at 2, and ${=name} splits a string at blanks. compadd
// filters by the typed prefix itself, so no comparison is written out. The test at the end tells
// the two ways of loading apart: when the file is run as the body of the autoloaded function it
// completes at once, otherwise it only registers the function.
constexpr const char* kZshScript = R"(
# _@ROOT@_has WORD LIST: whether WORD is one of the blank-separated words of LIST.
__@ROOT@_has()
{
    local w
    for w in ${=2}; do
        [[ $w != "$1" ]] || return 0
    done
    return 1
}

_@ROOT@()
{
    local cmd=@ROOT@ c w name found nouns=0 dashdash=0
    for (( c = 2; c < CURRENT; c++ )); do
        w=${words[c]}
        (( ! dashdash )) || continue
        case $w in
            --) dashdash=1 ;;
            --*=*) ;;
            -?*)
                if __@ROOT@_has "$w" "${__@ROOT@_value_flags[$cmd]} $__@ROOT@_global_value_flags"; then
                    (( c++ ))
                fi
                ;;
            *)
                if (( ! nouns )); then
                    found=
                    for name in ${=__@ROOT@_known_commands[$cmd]}; do
                        [[ $w != "$name" ]] || found=$name
                    done
                    if [[ -n $found ]]; then
                        cmd=${cmd}_$found
                    else
                        nouns=1
                    fi
                fi
                ;;
        esac
    done
    local prev=${words[CURRENT-1]}
    if (( ! dashdash && CURRENT > 2 )) && [[ $prev == -?* && $prev != *=* ]] &&
        __@ROOT@_has "$prev" "${__@ROOT@_value_flags[$cmd]} $__@ROOT@_global_value_flags"; then
        _files
        return
    fi
    if (( ! dashdash )) && [[ $PREFIX == -* ]]; then
        compadd -- ${=__@ROOT@_flags[$cmd]} ${=__@ROOT@_global_flags}
        return
    fi
    if (( ! nouns && ! dashdash )) && [[ -n ${__@ROOT@_commands[$cmd]} ]]; then
        compadd -- ${=__@ROOT@_commands[$cmd]}
        return
    fi
    _files
}

if [[ "${funcstack[1]}" == "_@ROOT@" ]]; then
    _@ROOT@ "$@"
else
    compdef _@ROOT@ @ROOT@
fi
)";

}  // namespace

// The text is built in full and written with one call. The tables come before the functions that
// read them, and collecting them may add help flags to the commands under root.
Error GenBashCompletion(Command& root, io::Writer& w) {
  const std::string name = root.Name();
  const Tree tree = CollectTree(root);
  std::string out = "# bash completion for " + name + "                               -*- shell-script -*-\n";
  out += "# Load it with: source FILE\n\n";
  out += Tables(tree, name, false);
  out += WithRoot(kBashScript, name);
  // Added as it stands, without replacing "@ROOT@". The script calls it only if it defines a
  // function named like __prog_custom_func, and only when nothing else has matched.
  if (!root.BashCompletionFunction.empty()) out += "\n" + root.BashCompletionFunction;
  return io::WriteString(w, out);
}

Error GenBashCompletionFile(Command& root, const std::string& path) {
  // Generated in memory first, so an error while generating returns before the file is touched.
  io::StringWriter buf;
  ZX_RETURN_IF_ERROR(GenBashCompletion(root, buf));
  // 0666 is the mode asked for; on Unix the process's umask normally takes bits away from it.
  return WriteFileString(path, buf.str(), 0666);
}

Error GenZshCompletion(Command& root, io::Writer& w) {
  const std::string name = root.Name();
  const Tree tree = CollectTree(root);
  // The "#compdef" tag has to be the first line, since that is where zsh's completion system looks
  // to learn which command the file serves.
  std::string out = "#compdef " + name + "\n# zsh completion for " + name + "\n\n";
  out += Tables(tree, name, true);
  out += WithRoot(kZshScript, name);
  return io::WriteString(w, out);
}

}  // namespace zorvex::command
