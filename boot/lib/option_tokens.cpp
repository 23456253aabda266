// Token routines for option strings: blanks, comma lists, name=value
// tokens split in place, and integer lists with ranges.
#include "char_class.h"
#include "cmdline.h"

char *skip_blanks(const char *s)
{
    while (char_is_space(*s))
        s++;
    return const_cast<char *>(s);
}

bool option_list_has(const char *list, const char *option)
{
    unsigned len = 0;
    while (option[len])
        len++;
    const char *member = list;
    while (*member) {
        unsigned i = 0;
        while (i < len && member[i] == option[i])
            i++;
        if (i == len && (member[len] == ',' || member[len] == 0))
            return true;
        // To the next member, if there is one.
        while (*member && *member != ',')
            member++;
        if (*member == ',')
            member++;
    }
    return false;
}

char *next_param(char *args, char **param, char **value)
{
    bool quoted = false, in_quotes = false;
    if (*args == '"') {
        args++;
        quoted = in_quotes = true;
    }

    unsigned i, equals = 0;
    for (i = 0; args[i]; i++) {
        if (!in_quotes && char_is_space(args[i]))
            break;
        if (equals == 0 && i > 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quotes = !in_quotes;
    }
    // args[i] is the blank or the NUL that ended the token; args[i - 1] is
    // the token's last byte when the token is not empty.

    *param = args;
    if (equals) {
        args[equals] = 0;
        *value = args + equals + 1;
        if (**value == '"') {
            (*value)++;
            if (args[i - 1] == '"')
                args[i - 1] = 0;
        }
    } else {
        *value = nullptr;
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = 0;

    if (args[i] == 0)
        return args + i;
    args[i] = 0;
    return skip_blanks(args + i + 1);
}

int take_int_option(char **s, int *out)
{
    char *p = *s;
    if (!p || !*p)
        return 0;
    // With base 0 a digit is read exactly when the first byte after an
    // optional '-' is a decimal digit ("0x" without a hexadecimal digit is
    // read as octal 0).
    const char *first = *p == '-' ? p + 1 : p;
    if (!(*first >= '0' && *first <= '9')) {
        if (out)
            *out = 0;
        return 0;
    }
    int v = (int)parse_s64_lenient(p, &p, 0);
    if (out)
        *out = v;
    *s = p;
    if (*p == ',') {
        *s = p + 1;
        return 2;
    }
    if (*p == '-')
        return 3;
    return 1;
}

char *take_int_list(char *s, int n, int *ints)
{
    // n == 0: count only; ints[0] is then the only element written. A
    // negative n leaves no room at all.
    if (n < 0)
        return s;
    const bool count_only = n == 0;
    const int room = n > 0 ? n - 1 : 0;
    s64 count = 0; // wide enough for any count of a count-only pass

    for (;;) {
        if (!count_only && count >= room)
            break;
        char *before = s;
        int lo;
        int kind = take_int_option(&s, &lo);
        if (kind == 0)
            break;
        if (kind != 3) {
            if (!count_only)
                ints[1 + count] = lo;
            count++;
            if (kind == 1)
                break;
            continue;
        }

        // A range lo-hi: s is at the '-'.
        char *p = s + 1;
        int hi;
        int next = take_int_option(&p, &hi);
        if (next == 0 || hi < lo) {
            // Not a range: the list ends before it.
            s = before;
            break;
        }
        s = p;
        if (count_only) {
            count += (s64)hi - lo + 1;
        } else {
            for (s64 v = lo; v <= hi && count < room; v++)
                ints[1 + count++] = (int)v;
        }
        if (next != 2)
            break;
    }
    ints[0] = count > 0x7fffffff ? 0x7fffffff : (int)count;
    return s;
}
