#include "parallel/step_plan.h"

#include <stdexcept>

namespace Brova {

void StepPlan::reset(int threads) {
    if (threads < 1 || threads > kMaxThreads) {
        throw std::invalid_argument("a plan is for 1 to 64 threads");
    }
    threads_ = threads;
    stages_.clear();
    slices_.clear();
    blocks_.clear();
    // Cleared, not replaced: a plan made again for the same team allocates nothing.
    open_blocks_.resize(static_cast<std::size_t>(threads));
    for (std::vector<Block>& blocks : open_blocks_) blocks.clear();
    peers_.assign(static_cast<std::size_t>(threads), 0);
    open_ = false;
    owner_ = 0;
}

void StepPlan::reserve(std::size_t blocks_per_thread) {
    for (std::vector<Block>& blocks : open_blocks_) blocks.reserve(blocks_per_thread);
    blocks_.reserve(blocks_per_thread * static_cast<std::size_t>(threads_));
}

void StepPlan::open(Sync sync, bool meet_after) {
    close_stage();
    Stage stage;
    stage.sync = sync;
    stage.meet_after = meet_after;
    stage.first = static_cast<std::uint32_t>(slices_.size());
    stages_.push_back(stage);
    open_ = true;
}

void StepPlan::add(int rank, const Block& block) {
    open_blocks_[static_cast<std::size_t>(rank)].push_back(block);
    open_blocks_[static_cast<std::size_t>(rank)].back().owner = owner_;
}

void StepPlan::drop_last_meeting() {
    close_stage();
    if (!stages_.empty()) stages_.back().meet_after = false;
}

void StepPlan::close_stage() {
    if (!open_) return;
    // Laid out thread by thread, each thread's blocks in the order they were added.
    slices_.push_back(static_cast<std::uint32_t>(blocks_.size()));
    for (std::vector<Block>& blocks : open_blocks_) {
        blocks_.insert(blocks_.end(), blocks.begin(), blocks.end());
        slices_.push_back(static_cast<std::uint32_t>(blocks_.size()));
        blocks.clear();
    }
    open_ = false;
}

void StepPlan::add_shares(std::int32_t task, std::int32_t group, std::int64_t count) {
    for (int rank = 0; rank < threads_; ++rank) {
        Block block;
        block.task = task;
        block.group = group;
        block.begin = count * rank / threads_;
        block.end = count * (rank + 1) / threads_;
        if (block.end > block.begin) add(rank, block);
    }
}

void StepPlan::set_peers(int rank, std::uint64_t peers) {
    peers_[static_cast<std::size_t>(rank)] = peers;
}

void StepPlan::append(const StepPlan& other) {
    close_stage();
    if (other.open_) throw std::logic_error("appending a plan with an open stage");
    if (other.threads_ != threads_) throw std::invalid_argument("plans for different teams");
    const auto offset = static_cast<std::uint32_t>(blocks_.size());
    const auto slice_offset = static_cast<std::uint32_t>(slices_.size());
    for (Stage stage : other.stages_) {
        stage.first += slice_offset;
        stages_.push_back(stage);
    }
    for (const std::uint32_t s : other.slices_) slices_.push_back(s + offset);
    blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
    for (int t = 0; t < threads_; ++t) peers_[t] |= other.peers_[t];
}

const Block* StepPlan::begin(const Stage& s, int rank) const {
    return blocks_.data() + slices_[s.first + static_cast<std::uint32_t>(rank)];
}

const Block* StepPlan::end(const Stage& s, int rank) const {
    return blocks_.data() + slices_[s.first + static_cast<std::uint32_t>(rank) + 1];
}

}  // namespace Brova
