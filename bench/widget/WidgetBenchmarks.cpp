// The widget's work inside the process, split so that the cost of reading the list can be told
// apart from the cost of showing it: with 10 and with 1,000 entries of 20 KB artwork.
#include "TodayViewController.h"
#include "WidgetBuildSettings.h"

#include "foundation/NSBundle.h"
#include "foundation/NSUserDefaults.h"
#include "uikit/UIImage.h"
#include "uikit/UIStoryboard.h"
#include "uikit/UIViewRenderer.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

// 20 KB of PNG that does not compress: noise, 82 x 82 pixels.
NSPropertyList::Data noisePNG(unsigned seed)
{
    constexpr int side = 82;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
    std::mt19937 random(seed);
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(surface));
    for (int i = 0; i < side * side; ++i)
        data[i] = random() & 0xffffff;
    cairo_surface_mark_dirty(surface);
    NSPropertyList::Data png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* closure, const unsigned char* bytes, unsigned int length) {
            static_cast<NSPropertyList::Data*>(closure)->insert(static_cast<NSPropertyList::Data*>(closure)->end(), bytes, bytes + length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

// A container root of its own holding `count` entries, with the widget's bundle as the main bundle.
class Store {
public:
    explicit Store(int count)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexo-widget-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        root_ = pattern;
        ::setenv("VEXO_APP_GROUP_CONTAINERS", root_.c_str(), 1);
        NSBundle::setMainBundle(NSBundle::bundleWithPath(VEXO_WIDGET_BUNDLE_DIR));
        NSPropertyList::Array list;
        for (int i = 0; i < count; ++i)
            list.push_back(NSPropertyList::dictionary({
                {"SharedSongTitle", NSPropertyList::string("Song " + std::to_string(i))},
                {"SharedMusicSource", NSPropertyList::integer(1)},
                {"SharedartworkData", NSPropertyList::data(noisePNG(unsigned(i)))},
            }));
        NSUserDefaults::initWithSuiteNameForOwner(kAppGroupIdentifier)->setObjectForKey(NSPropertyList::array(std::move(list)), "UpNextList");
    }
    ~Store()
    {
        NSBundle::setMainBundle(nullptr);
        std::filesystem::remove_all(root_);
    }

private:
    std::string root_;
};

void BM_ReadUpNextList(benchmark::State& state)
{
    Store store(int(state.range(0)));
    for (auto _ : state) {
        auto list = NSUserDefaults::initWithSuiteName(kAppGroupIdentifier)->objectForKey("UpNextList");
        benchmark::DoNotOptimize(list);
    }
}

// What a cold widget does after the process started: the interface file, the Load step, the
// layout with its cells, and the PNG.
void BM_ShowAndDrawWidget(benchmark::State& state)
{
    Store store(int(state.range(0)));
    auto bundle = NSBundle::mainBundle();
    for (auto _ : state) {
        auto storyboard = UIStoryboard::storyboardWithNameBundle("MainInterface", *bundle);
        auto controller = storyboard->instantiateInitialViewController();
        controller->view()->setFrame(CGRectMake(0, 0, 375, 110));
        controller->view()->layoutIfNeeded();
        auto png = UIViewRenderer::pngDataForView(*controller->view(), 2);
        benchmark::DoNotOptimize(png);
    }
}

void BM_DecodeArtwork(benchmark::State& state)
{
    auto png = noisePNG(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(UIImage::initWithData(png));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(png.size()));
}

BENCHMARK(BM_ReadUpNextList)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowAndDrawWidget)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeArtwork)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
