/*
 * Applies the bound on what pages open by themselves, under one mutex. It keeps a deque of recent
 * open times and a map of page-owned windows, each flagged while it is still being built. Every
 * admit and room query first prunes times older than the period, and settled windows that the
 * caller's exists callback reports gone. It then compares both counts with kMaxPageOpens.
 */
#include "core/page_opens.h"

#include <utility>

namespace quarvel::core {

PageOpens::Verdict PageOpens::admit(const std::string& label, Clock::time_point now, const Exists& exists,
                                    bool by_person) {
    // The person's requests neither count nor meet the bound.
    if (by_person) return Verdict::uncounted;
    std::lock_guard lock(mutex_);
    return admit_locked(now, exists, &label);
}

PageOpens::Verdict PageOpens::admit_link(Clock::time_point now, const Exists& exists, bool by_person) {
    if (by_person) return Verdict::uncounted;
    std::lock_guard lock(mutex_);
    return admit_locked(now, exists, nullptr);
}

void PageOpens::count_link(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!opened_.empty() && now - opened_.front() >= kPageOpenPeriod) opened_.pop_front();
    opened_.push_back(now);
}

PageOpens::Verdict PageOpens::admit_locked(Clock::time_point now, const Exists& exists, const std::string* label) {
    prune(now, exists);
    // Raising a window costs nothing.
    if (label && (windows_.contains(*label) || exists(*label))) return Verdict::uncounted;
    if (windows_.size() >= kMaxPageOpens) return Verdict::too_many_open;
    if (opened_.size() >= kMaxPageOpens) return Verdict::too_many_recently;
    opened_.push_back(now);
    if (label) windows_.emplace(*label, true);
    refusal_told_ = false;
    return Verdict::open;
}

void PageOpens::settled(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second = false;
}

PageOpens::Room PageOpens::room(Clock::time_point now, const Exists& exists) {
    std::lock_guard lock(mutex_);
    prune(now, exists);
    if (windows_.size() >= kMaxPageOpens) return {false, std::nullopt};
    // Links counted past the bound keep it full until enough of them leave the period.
    if (opened_.size() >= kMaxPageOpens) return {false, opened_[opened_.size() - kMaxPageOpens] + kPageOpenPeriod};
    refusal_told_ = false;
    return {};
}

bool PageOpens::first_refusal() {
    std::lock_guard lock(mutex_);
    // exchange returns the old flag, so only the first caller after a reset sees true.
    return !std::exchange(refusal_told_, true);
}

bool PageOpens::arm_recheck() {
    std::lock_guard lock(mutex_);
    return !std::exchange(recheck_armed_, true);
}

void PageOpens::recheck_done() {
    std::lock_guard lock(mutex_);
    recheck_armed_ = false;
}

void PageOpens::prune(Clock::time_point now, const Exists& exists) {
    while (!opened_.empty() && now - opened_.front() >= kPageOpenPeriod) opened_.pop_front();
    std::erase_if(windows_, [&exists](const auto& entry) { return !entry.second && !exists(entry.first); });
}

}  // namespace quarvel::core
