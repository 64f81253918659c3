/*
 * Pairs a column table with a row function that can read it, sharing tables between samplers of
 * the same widths, sample size and lanes. The constructor reads the active kernel once for both
 * choices, so a kernel forced meanwhile cannot split them.
 */
#include "RURedOvarazEda/Broadcast/KYScreen/KYPointSampler.h"

#include <array>

#include "RURedOvarazEda/Broadcast/KYScreen/KYPointKernel.h"
#include "RURedOvarazEda/Core/KYMutex.h"

namespace ky {

namespace {

// The column tables of the last few widths, luma and chroma of a stream or two. Never destroyed: any
// thread may convert.
class KeptTables {
public:
    static KeptTables& shared() {
        static KeptTables* tables = new KeptTables;
        return *tables;
    }
    std::shared_ptr<const PointColumns> columns(int sourceWidth, int width, int sampleBytes, int lanes) {
        MutexLock lock(mutex_);
        for (const auto& t : tables_)
            if (t && t->sourceWidth() == sourceWidth && t->width() == width &&
                t->sampleBytes() == sampleBytes && t->lanes() == lanes)
                return t;
        // Built under the lock, so threads asking for the same table at once get one copy, at the
        // cost of waiting.
        auto made = std::make_shared<const PointColumns>(sourceWidth, width, sampleBytes, lanes);
        // Slots are reused in turn: the fifth table made replaces the first, which lives on while
        // a sampler holds it.
        tables_[next_++ % tables_.size()] = made;
        return made;
    }
    void letGo() {
        MutexLock lock(mutex_);
        tables_ = {};
    }

private:
    Mutex mutex_;
    std::array<std::shared_ptr<const PointColumns>, 4> tables_ KY_GUARDED_BY(mutex_);
    std::size_t next_ KY_GUARDED_BY(mutex_) = 0;
};

// The lane count shapes the table's layout; 0 leaves the shuffles empty, which sends gatherFor to
// plain loads.
int lanesOf(PointKernel kernel) {
    switch (kernel) {
        case PointKernel::Avx2:
            return 2;
        case PointKernel::Ssse3:
            return 1;
        case PointKernel::Scalar:
            break;
    }
    return 0;
}

PointGatherRow gatherFor(PointKernel kernel, const PointColumns& columns) {
    // Rows too narrow for one register or block have no shuffles; plain loads take them.
    if (columns.blocks() == 0) return gatherPointsScalar;
    switch (kernel) {
#if KY_POINT_GATHER_X86
        case PointKernel::Avx2:
            return avx2GatherFor(columns);
        case PointKernel::Ssse3:
            return ssse3GatherFor(columns);
#endif
        default:
            break;
    }
    return gatherPointsScalar;
}

}  // namespace

PointSampler::PointSampler(int sourceWidth, int width, int sampleBytes) {
    const PointKernel kernel = activePointKernel();
    columns_ = KeptTables::shared().columns(sourceWidth, width, sampleBytes, lanesOf(kernel));
    // Needs columns_ set first, because blocks() decides whether the kernel's shuffles can be
    // used.
    gather_ = gatherFor(kernel, *columns_);
}

void PointSampler::releaseKeptTables() {
    KeptTables::shared().letGo();
}

}  // namespace ky
