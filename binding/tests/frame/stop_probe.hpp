// What the frame tests check of a frame stop: its form, its text or error and the facts it
// carries.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/error.hpp"
#include "frame/stop.hpp"
#include "completed.hpp"

namespace corvantis::binding::frame::probe {

inline void expect_facts(const std::unique_ptr<result::Facts>& held, const std::optional<result::Facts>& facts) {
  if (!facts) {
    EXPECT_EQ(held, nullptr);
    return;
  }
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, *facts);
}

// A defect-kind message stop of the engine-consistency texts, with exactly these facts.
inline void expect_fault(const stop::Stop& stop, std::string_view text, const std::optional<result::Facts>& facts) {
  const auto* message = std::get_if<stop::Stop::Message>(&stop.form);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text, text);
  EXPECT_TRUE(message->defect);
  expect_facts(message->facts, facts);
}

// A usage message stop.
inline void expect_message(const stop::Stop& stop, std::string_view text, const std::optional<result::Facts>& facts) {
  const auto* message = std::get_if<stop::Stop::Message>(&stop.form);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text, text);
  EXPECT_FALSE(message->defect);
  expect_facts(message->facts, facts);
}

inline void expect_events_lost(const stop::Stop& stop, const result::Facts& facts) {
  const auto* lost = std::get_if<stop::Stop::EventsLost>(&stop.form);
  ASSERT_NE(lost, nullptr);
  expect_facts(lost->facts, facts);
}

// A `Core` stop of this error (kind, message and facts).
inline void expect_core(const stop::Stop& stop, const api::error::Error& error) {
  const auto* core = std::get_if<stop::Stop::Core>(&stop.form);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->error.kind(), error.kind());
  EXPECT_EQ(core->error.message(), error.message());
  if (error.facts() == nullptr) {
    EXPECT_EQ(core->error.facts(), nullptr);
  } else {
    ASSERT_NE(core->error.facts(), nullptr);
    EXPECT_EQ(*core->error.facts(), *error.facts());
  }
}

// The text of a message stop, or null for another form.
inline const std::string* message_text(const stop::Stop& stop) {
  const auto* message = std::get_if<stop::Stop::Message>(&stop.form);
  return message == nullptr ? nullptr : &message->text;
}

// A line naming the stop's form and text, for failure output.
inline std::string describe(const stop::Stop& stop) {
  if (const auto* core = std::get_if<stop::Stop::Core>(&stop.form)) return "Core: " + core->error.message();
  if (const auto* held = std::get_if<stop::Stop::Accounted>(&stop.form)) {
    return "Accounted: " + held->failure->error.message();
  }
  if (const auto* message = std::get_if<stop::Stop::Message>(&stop.form)) return "Message: " + message->text;
  return "EventsLost";
}

// The accounted failure, or null for another form.
inline const stop::AccountedFailure* accounted(const stop::Stop& stop) {
  const auto* held = std::get_if<stop::Stop::Accounted>(&stop.form);
  return held == nullptr ? nullptr : held->failure.get();
}

}  // namespace corvantis::binding::frame::probe
