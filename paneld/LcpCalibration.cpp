// The calibration dialogues of the panel: each confirmed step goes to the signal processor
// as a calibration message; its answers move the panel's dialogue on.

#include "LcpAppIf.h"

#include "basis/ByteBuf.h"
#include "basis/ByteStream.h"
#include "basis/NetworkData.h"
#include "basis/Signal.h"

#include <cstdint>

using namespace Signal;

namespace {

// Panel texts.
constexpr int TextOk = 87;
constexpr int TextCancel = 88;
constexpr int TextActivateCalibration = 111;
constexpr int TextDone = 114;
constexpr int TextSaved = 115;
constexpr int TextFailed = 116;
constexpr int TextCanceled = 117;

// Configuration ids of the calibration constants.
constexpr short TurbScaleId = 5300;
constexpr short PahScaleId = 5320;
constexpr short PahOffsetId = 5330;

// Step codes of a calibration message and its answer.
enum Step : int {
    // The same numbers go out and come back, so both ends must agree on them. PhFailed,
    // TurbMeasured, PahScale and PahOffset occur only as answers here; TurbOnReference is only
    // sent, and an answer with it changes nothing.
    PhStart = 5,
    Ph7 = 8,
    Ph4 = 9,
    PhEnd = 10,
    PhFailed = 11,
    TurbStart = 12,
    TurbMeasured = 13,
    TurbOnReference = 14,
    TurbReference = 15,
    TurbEnd = 16,
    PahStart = 17,
    PahReference1 = 18,
    PahReference2 = 19,
    PahScale = 20,
    PahOffset = 21,
    PahEnd = 22,
    PhAbort = 23,
    TurbAbort = 24,
    PahAbort = 25,
};

} // namespace

// Builds the same layout that onTempCalibrationResponse takes apart: four bytes of step, then the
// serialized value. Change both together.
void LcpAppIf::sendTempCalibration(int step, Var value) {
    // The step code raw (host order), then the value as a NetworkData with its class header.
    ByteBuf buffer(250);
    ByteStream stream(&buffer);
    // The fixed width keeps the step at four bytes whatever the size of int.
    const std::int32_t raw = step;
    stream.write(reinterpret_cast<const char*>(&raw), sizeof raw);
    stream << value.toNetType();
    stream.flush();
    __signal(USER_ZEZ_TEMP_CALIBRATION_MESSAGE, Var(buffer));
}

// Turns a choice on a calibration leaf into a message. The code names the leaf and the value is
// the id of the chosen text, with 0 for no choice. Most leaves ignore 0, but 72 and the aborts 145
// to 147 act on every value.
void LcpAppIf::calibrationRequest(int code, int value) {
    // Stands in for the value where a step carries no data. In a confirm step it is the third
    // outcome beside true and false.
    const Var none(Var::CharType);
    // The confirm steps: OK saves (after the constants are written), Cancel discards, any
    // other choice ends the calibration without a verdict.
    auto confirm = [&](int step, auto&& beforeSave) {
        if (value == TextOk) {
            // Cancelling is switched off before the first constant is written, so the model does
            // not offer it halfway through the save.
            model->paramDataSetCalibrationCancelable(false);
            beforeSave();
            revalidate(code);
            sendTempCalibration(step, Var(true));
        } else if (value == TextCancel) {
            revalidate(code);
            sendTempCalibration(step, Var(false));
        } else if (value != 0) {
            // Unlike OK and Cancel, this path leaves the parameter without revalidation.
            sendTempCalibration(step, none);
        }
    };
    // A reference value edited on the panel.
    auto reference = [&](int step) {
        if (value == 0)
            return;
        // The value argument only says that an edit took place; the number itself is read from the
        // model under the same code.
        const float v = model->paramDataGetFloat(code);
        revalidate(code);
        sendTempCalibration(step, Var(v));
    };

    switch (code) {
    case 37:
        if (value != 0) {
            revalidate(code);
            sendTempCalibration(PhStart, none);
        }
        break;
    // These leaves only move the panel's own dialogue on, so nothing goes to the signal processor.
    case 47:
    case 50:
    case 53:
    case 56:
    case 63:
        if (value != 0)
            revalidate(code);
        break;
    case 72:
        revalidate(code);
        break;
    case 48:
    case 51:
        if (value == TextDone) {
            revalidate(code);
            // Code 48 sends step 8 with 7.0, code 51 sends step 9 with 4.0.
            sendTempCalibration(code == 48 ? Ph7 : Ph4, Var(code == 48 ? 7.0 : 4.0));
        }
        break;
    case 54:
        confirm(PhEnd, [] {});
        break;
    case 38:
    case 39:
        if (value == TextActivateCalibration) {
            revalidate(code);
            sendTempCalibration(code == 38 ? TurbStart : PahStart, none);
        }
        break;
    case 58:
        if (value == TextDone) {
            revalidate(code);
            sendTempCalibration(TurbOnReference, none);
        }
        break;
    case 59:
        reference(TurbReference);
        break;
    case 61:
        // On OK the new scale goes to the configuration store before the step with true goes out.
        // Cancel and the other choices leave the stored scale alone.
        confirm(TurbEnd,
                [&] { setActiveAndEdited(TurbScaleId, Var(model->getTurbCalibrationScale())); });
        break;
    case 65:
        if (value == TextDone)
            revalidate(code);
        break;
    case 66:
        reference(PahReference1);
        break;
    case 68:
        if (value == TextDone) {
            // The reset must precede the revalidation, so that the panel reads the model in its
            // new state.
            model->pahCalibrationResetCalibrating();
            revalidate(code);
        }
        break;
    case 69:
        reference(PahReference2);
        break;
    case 70:
        confirm(PahEnd, [&] {
            setActiveAndEdited(PahScaleId, Var(model->getPahScale()));
            setActiveAndEdited(PahOffsetId, Var(model->getPahOffset()));
        });
        break;
    // An abort only asks. The dialogue closes when the answer with the same step arrives and sets
    // TextCanceled.
    case 145:
        sendTempCalibration(PhAbort, none);
        break;
    case 146:
        sendTempCalibration(TurbAbort, none);
        break;
    case 147:
        sendTempCalibration(PahAbort, none);
        break;
    default:
        break;
    }
}

void LcpAppIf::onTempCalibrationResponse(const Var& payload) {
    ByteBuf buffer = payload.toByteBufType();
    ByteStream stream(&buffer);
    // Zero matches no case below, so a step that was not filled in has no effect.
    std::int32_t step = 0;
    stream.read(reinterpret_cast<char*>(&step), sizeof step);
    NetworkData wire(0, 0, nullptr);
    stream >> wire;
    const Var value(wire);

    switch (step) {
    case PhStart:
        model->phCalibrationStarted();
        break;
    case Ph7:
        model->ph7Calibrated();
        break;
    case Ph4:
        model->ph4Calibrated();
        break;
    case PhEnd:
        model->phCalibrationExit(TextSaved);
        break;
    // A failed pH calibration has a step of its own, while turbidity and PAH report failure as
    // false in the value of their end step.
    case PhFailed:
        model->phCalibrationExit(TextFailed);
        break;
    case TurbStart:
        model->turbCalibrationStarted();
        break;
    case TurbMeasured:
        model->setTurbCalibrationMeasuredValue(value.toFloatType());
        break;
    case TurbReference:
        model->turbCalibrationCorrectedValue(value.toFloatType());
        break;
    case TurbEnd:
        model->turbCalibrationExit(value.toBoolType() ? TextSaved : TextFailed);
        break;
    case PahStart:
        model->pahCalibrationStarted();
        break;
    // Both references lead to the same call, so the model is not told which of the two was
    // answered.
    case PahReference1:
    case PahReference2:
        model->pahReferenceReceived();
        break;
    case PahScale:
        model->pahScaleReceived(value.toFloatType());
        break;
    case PahOffset:
        model->pahOffsetReceived(value.toFloatType());
        break;
    case PahEnd:
        model->pahCalibrationExit(value.toBoolType() ? TextSaved : TextFailed);
        break;
    case PhAbort:
        model->phCalibrationExit(TextCanceled);
        break;
    case TurbAbort:
        model->turbCalibrationExit(TextCanceled);
        break;
    case PahAbort:
        model->pahCalibrationExit(TextCanceled);
        break;
    default:
        break;
    }
}
