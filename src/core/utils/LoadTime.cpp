#include "core/utils/LoadTime.hpp"

namespace kvl {

LoadTimeSequence::LoadTimeSequence(std::span<const LoadTimeStep> steps, void (*closeFirst)())
    : m_steps(steps), m_close_first(closeFirst) {
  for (const LoadTimeStep& step : m_steps) {
    if (step.m_start) step.m_start();
  }
}

LoadTimeSequence::~LoadTimeSequence() {
  if (m_close_first) {
    try {
      m_close_first();
    } catch (...) {
      // Nobody is left to tell; the teardowns still run.
    }
  }
  for (auto step = m_steps.rbegin(); step != m_steps.rend(); ++step) {
    if (step->m_teardown) step->m_teardown();
  }
}

}  // namespace kvl
