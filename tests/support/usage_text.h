// The usage text as the user must see it, for the tests that check it.
#pragma once

#include <string>

namespace aclone::test {

// The usage lines of `language` (-1 both, 0 English, 1 Russian), each
// followed by `lineEnd`; line feeds inside a line stay as they are.
inline std::string UsageText(signed char language, const std::string& lineEnd) {
    static const char* const english[] = {
        "\nAclone 1.1 - Copying files with user access rights\n",
        "Usage:\n\tAclone [-switch] SourcePath [-switch] DestinationPath [-switch]",
        "\nBoth SourcePath and DestinationPath are paths to the folders (may be relative)\nand can't contain wildcards",
        "\nAvailable switches:",
        "\t-l:e|r\tswitches to English or Russian language; uses both as default",
        "\t-o:y|n\tenables (y) or disables (n) an overwriting of existing files;\n\t\tprompts to the user as default",
        "\t-o:u\toverwrites an existing file only when its size or time differs",
        "\t-c\twith -o:u, also compares the data of a file left as current\n\t\tand overwrites it when they differ",
        "\t-b:a|c\tforces batch mode and sets an action on error:",
        "\t\tabort (a) or continue (c) operation",
        "\t-s\tskips file copying and sets user access rights for existing\n\t\tfiles",
        "\t-r\tcopies user access rights for root directory",
        "\t-t:N\tcopies up to N files at once (1: one after another);\n\t\tas many as suit the computer as default",
        "\t-m\tremoves from the destination what the source no longer has",
        "\t-n\tshows what the run would do and changes nothing",
        "\t-x:PAT\tleaves out of the run, and of what -m removes, each item whose\n\t\tname matches PAT (* ? [...]), or its path below the folder where\n\t\tPAT holds a \\; may be repeated",
        "\nYou can use both uppercase and lowercase characters to set switches",
    };
    static const char* const russian[] = {
        "\nAclone 1.1 - Копирование файлов с правами доступа пользователей\n",
        "Вызов:\n\tAclone [-ключ] ПутьОткуда [-ключ] ПутьКуда [-ключ]",
        "\nПутьОткуда и ПутьКуда - это пути к каталогам (возможно, относительные);\n"
        "в них нельзя использовать символы групповых операций",
        "\nДопустимые ключи:",
        "\t-l:e|r\tпереключает программу на английский (e) или русский (r) язык;\n"
        "\t\tпо умолчанию используются оба языка совместно",
        "\t-o:y|n\tразрешает (y) или запрещает (n) перезапись существующих файлов;\n"
        "\t\tпо умолчанию пользователю задаётся вопрос",
        "\t-o:u\tпереписывает существующий файл, только если его размер или время\n\t\tизменились",
        "\t-c\tс -o:u также сравнивает данные файла, оставляемого как есть,\n\t\tи переписывает его, если они различаются",
        "\t-b:a|c\tустанавливает пакетный режим и задаёт действие при\n\t\tвозникновении ошибки:",
        "\t\tпрерывает (a) или продолжает (c) операцию",
        "\t-s\tпропускает копирование файлов и устанавливает права доступа\n\t\tдля существующих файлов",
        "\t-r\tкопирует права доступа для корневого каталога",
        "\t-t:N\tкопирует до N файлов одновременно (1: по одному);\n\t\tпо умолчанию столько, сколько подходит компьютеру",
        "\t-m\tудаляет в каталоге назначения то, чего больше нет\n\t\tв исходном каталоге",
        "\t-n\tпоказывает, что сделал бы запуск, ничего не изменяя",
        "\t-x:PAT\tисключает из запуска и из удаления по -m каждый объект, имя\n\t\tкоторого совпадает с PAT (* ? [...]), или путь от каталога, если\n\t\tв PAT есть \\; можно задавать несколько раз",
        "\nДля указания ключей вы можете использовать символы верхнего и нижнего регистра",
    };
    std::string text;
    if (language <= 0)
        for (const char* line : english) text += std::string(line) + lineEnd;
    if (language != 0)
        for (const char* line : russian) text += std::string(line) + lineEnd;
    return text;
}

}  // namespace aclone::test
