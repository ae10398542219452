/*
 * Runs config::info::execute against the tree that ConfigDescriptor::build returns and compares
 * its whole output. A leaf field prints its description, its default value and a TOML snippet. A
 * section prints its description, a fixed no-default notice and its sub-fields padded to one
 * width. An unknown path prints a warning and still succeeds. The helpers below rebuild those
 * pieces from named colour codes, so each expected text reads in screen order.
 */
#include "cli/commands/config/info.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cli/descriptor.hpp"

namespace {

using qel_api_cli::ConfigDescriptor;
namespace config = qel_api_cli::commands::config;

// Colour codes by name, so expected texts read like the screen.
const std::string B_GREEN = "\x1b[1m\x1b[32m";
const std::string B_CYAN = "\x1b[1m\x1b[36m";
const std::string B_RED = "\x1b[1m\x1b[31m";
const std::string B_END = "\x1b[39m\x1b[0m";
const std::string DIM = "\x1b[2m";
const std::string DIM_END = "\x1b[0m";
const std::string RED = "\x1b[31m";
const std::string GREEN = "\x1b[32m";
const std::string MAGENTA = "\x1b[35m";
const std::string CYAN = "\x1b[36m";
const std::string END = "\x1b[39m";

// A sub-field line: the label " - name:" padded to `width`, then the type.
std::string sub_field(const std::string& name, std::size_t width, const char* type) {
    std::string label = " - " + name + ":";
    label.resize(width, ' ');
    return B_CYAN + label + B_END + DIM + type + DIM_END + "\n";
}

// This heading keeps a trailing space inside its colour, which the heading built by scalar()
// lacks.
const std::string kSectionValue =
    B_GREEN + "Значение по умолчанию: " + B_END +
    "\nОтсутствует... Выбрано поле сообщения. Пожалуйста, обратитесь к информации отдельных полей\n";

std::string description(const std::string& text) { return "\n" + B_GREEN + "Описание:" + B_END + "\n" + text + "\n\n"; }

// value arrives already coloured by the caller, because strings (green_string) and numbers or
// booleans (MAGENTA) are coloured differently.
std::string scalar(const char* type, const char* name, const std::string& value) {
    return B_GREEN + "Значение по умолчанию:" + B_END + "\n" + DIM + type + DIM_END + " " + CYAN + name + END +
           " = " + value + "\n";
}

std::string toml(const char* table, const char* name, const std::string& value) {
    return "\n" + B_GREEN + "TOML:" + B_END + "\n\n" + MAGENTA + "[" + END + CYAN + table + END + MAGENTA + "]" +
           END + "\n" + CYAN + name + END + " = " + value + "\n\n";
}

// The quotes and the text are coloured one by one, so even the empty string yields three coloured
// pieces with nothing in the middle one.
std::string green_string(const std::string& text) {
    return GREEN + "\"" + END + GREEN + text + END + GREEN + "\"" + END;
}

// The whole output for a path that names nothing; execute still reports success.
const std::string kWarning = "\n\n" + B_RED + "[Внимание!]" + B_END + "\n" + RED +
                             "Выбранное поле отсутствует в списке конфигураций." + END + " " + RED +
                             "Убедитесь в правильности написания поля." + END + "\n\n";

TEST(ConfigInfo, Outputs) {
    const auto port = MAGENTA + "5760" + END;
    const auto tcp = green_string("tcp");
    const auto empty = green_string("");
    const auto grid = MAGENTA + "0.10000000149011612" + END;
    const auto yes = MAGENTA + "true" + END;
    // The unknown rows show that lookups are exact: case matters (MSP.port), msp.grpc.port names a
    // child that msp lacks, and a trailing dot or the empty path names nothing.
    const struct {
        const char* field;
        std::string out;
    } rows[] = {
        {"msp", description("Конфигурация MSP") + kSectionValue + "\n" + B_GREEN + "Поля сообщения:" + B_END + "\n" +
                    sub_field("port", 17, "int32") + sub_field("ip", 17, "string") +
                    sub_field("serial_port", 17, "string") + sub_field("transport", 17, "string") +
                    sub_field("baudrate", 17, "uint32")},
        {"msp.port",
         description("TCP порт полетного контроллера. Стандартный порт MSP-over-TCP: 5760") +
             scalar("int32", "port", port) + toml("msp", "port", port)},
        {"msp.transport", description("Тип транспорта: 'tcp' или 'serial'") + scalar("string", "transport", tcp) +
                              toml("msp", "transport", tcp)},
        {"msp.serial_port", description("Путь к serial порту (например \"/dev/tty/ACM0\")") +
                                scalar("string", "serial_port", empty) + toml("msp", "serial_port", empty)},
        {"navigation.global.carrot.grid_resolution",
         description("Разрешение сетки (м). Зарезервировано для будущих версий  (Feature: препядствия)") +
             scalar("float", "grid_resolution", grid) + toml("navigation.global.carrot", "grid_resolution", grid)},
        {"navigation.global.smooth_path",
         description("Сглаживание построенного пути. При включении применяются фильтры из smoother") +
             scalar("bool", "smooth_path", yes) + toml("navigation.global", "smooth_path", yes)},
        // Scalars by type name, then sections, each by name.
        {"navigation.global", description("Глобальный планировщик пути. Отвечает за построение маршрута от текущей "
                                          "позиции к цели") +
                                  kSectionValue + "\n" + B_GREEN + "Поля сообщения:" + B_END + "\n" +
                                  sub_field("smooth_path", 18, "bool") + sub_field("planner", 18, "string") +
                                  sub_field("carrot", 18, "message") +
                                  sub_field("goal_checker", 18, "message") +
                                  sub_field("smoother", 18, "message")},
        // The list section's sub-fields are listed like any other's.
        {"vision.blob.color", description("Список цветовых фильтров") + kSectionValue + "\n" + B_GREEN +
                                  "Поля сообщения:" + B_END + "\n" + sub_field("lower", 11, "int32") +
                                  sub_field("upper", 11, "int32") + sub_field("name", 11, "string")},
        {"nope", kWarning},
        {"MSP.port", kWarning},
        {"msp.grpc.port", kWarning},
        {"msp.", kWarning},
        {"", kWarning},
    };
    // build can fail, so it is checked before the rows use *root.
    const auto root = ConfigDescriptor::build();
    ASSERT_TRUE(root.ok());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        std::string out;
        const auto result = config::info::execute(*root, row.field, out);
        // An unknown field is not an error: the warning is the output and the result is ok.
        ASSERT_TRUE(result.ok()) << result.error().text;
        EXPECT_EQ(out, row.out);
    }
}

// A sub-field of the list section appears in its listing but cannot be addressed by path. execute
// fails with this error and must not have written anything to out first.
TEST(ConfigInfo, PathThroughAListFailsBeforeAnyOutput) {
    const auto root = ConfigDescriptor::build();
    ASSERT_TRUE(root.ok());
    for (const char* field : {"vision.blob.color.name", "vision.blob.color.upper"}) {
        SCOPED_TRACE(field);
        std::string out;
        const auto result = config::info::execute(*root, field, out);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, "невозможно получить сегмент по индексу");
        EXPECT_EQ(out, "");
    }
}

}  // namespace
